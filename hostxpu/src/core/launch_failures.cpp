/*
 * Holds the failures of a queue's launches until a wait of the submitting thread collects them,
 * and merges what one wait collects into a single error. record() moves an already allocated list
 * node into unseen_, and gather_slowly() takes the calling thread's nodes out. Both work under
 * mutex_, drop the entries of ended threads first and publish the list's size in kept_ last, so
 * that a wait with nothing to raise can skip the lock.
 */
#include "launch_failures.hpp"

#include <algorithm>
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

// Destroyed as its thread ends, after the thread's last wait.
struct this_thread_as_submitter {
  // Shared, because a recorded failure may still read the flag after its thread has gone.
  const std::shared_ptr<submitting_thread> thread = std::make_shared<submitting_thread>();
  ~this_thread_as_submitter() { thread->ended.store(true, std::memory_order_release); }
};

}  // namespace

const std::shared_ptr<submitting_thread>& this_submitting_thread() {
  static thread_local const this_thread_as_submitter me;
  return me.thread;
}

runtime_error raised_together(const std::vector<runtime_error>& errors) {
  // Needs at least one error. Errors A, B and C give "A (and 2 more failed launches, the next:
  // B)"; A and B give "A (and 1 more failed launch: B)".
  if (errors.size() == 1) return errors.front();
  const size_t more = errors.size() - 1;
  return runtime_error(std::string(errors.front().what()) + " (and " + std::to_string(more) + " more failed launch" +
                           (more > 1 ? "es, the next: " : ": ") + errors[1].what() + ")",
                       errors.front().get_cl_code());
}

const std::shared_ptr<const runtime_error>& failure_without_memory() {
  // Never destroyed: a queue's thread may still record failures at exit.
  static const auto* const error = new std::shared_ptr<const runtime_error>(std::make_shared<const runtime_error>(
      "hostxpu: a kernel could not run, and memory was too short to say which or why", out_of_host_memory));
  return *error;
}

namespace {
// Made at load, like every static that a queue's thread may need.
const bool failure_without_memory_made = [] {
  failure_without_memory();
  return true;
}();
}  // namespace

void queue_errors::record(failure_slot& slot, uint64_t command, std::shared_ptr<const submitting_thread> submitter,
                          std::shared_ptr<const runtime_error> error) noexcept {
  launch_failure& failure = slot.front();
  failure.command = command;
  failure.submitter = std::move(submitter);
  failure.error = std::move(error);
  std::lock_guard<std::mutex> lock(mutex_);
  forget_ended();
  if (failure.submitter->ended.load(std::memory_order_acquire)) {
    slot.clear();
  } else {
    const auto of_submitter = [&](const launch_failure& f) { return f.submitter == failure.submitter; };
    // Counted before the new failure joins: with 256 there already, the thread's oldest goes.
    if (size_t(std::count_if(unseen_.begin(), unseen_.end(), of_submitter)) == most_kept_per_thread)
      unseen_.erase(std::find_if(unseen_.begin(), unseen_.end(), of_submitter));
    // Relinks the node without allocating. gather_slowly stops at the first higher command, so
    // failures must be recorded in ascending order.
    unseen_.splice(unseen_.end(), slot);
  }
  kept_.store(unseen_.size(), std::memory_order_release);
}

void queue_errors::forget_ended() {
  unseen_.remove_if([](const launch_failure& f) { return f.submitter->ended.load(std::memory_order_acquire); });
}

void queue_errors::gather_slowly(uint64_t command, const runtime_error* own, std::vector<runtime_error>& raised) {
  const std::shared_ptr<submitting_thread>& me = this_submitting_thread();
  bool own_raised = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_ended();
    for (auto f = unseen_.begin(); f != unseen_.end() && f->command <= command;) {
      if (f->submitter != me) {
        ++f;
        continue;
      }
      // The event's own failure is the one of its command, the last the wait covers.
      own_raised = own_raised || (own != nullptr && f->command == command);
      // Copied before the erase: if push_back throws, the failure stays listed for a later wait.
      raised.push_back(*f->error);
      f = unseen_.erase(f);
    }
    kept_.store(unseen_.size(), std::memory_order_release);
  }
  // The event's failure was not in the list as this thread's own: another thread submitted it, or
  // an earlier wait took it.
  if (own != nullptr && !own_raised) raised.push_back(*own);
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
