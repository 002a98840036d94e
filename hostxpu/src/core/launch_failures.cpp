#include "launch_failures.hpp"

#include <algorithm>
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

// Destroyed as its thread ends, after the thread's last wait.
struct this_thread_as_submitter {
  const std::shared_ptr<submitting_thread> thread = std::make_shared<submitting_thread>();
  ~this_thread_as_submitter() { thread->ended.store(true, std::memory_order_release); }
};

}  // namespace

const std::shared_ptr<submitting_thread>& this_submitting_thread() {
  static thread_local const this_thread_as_submitter me;
  return me.thread;
}

runtime_error raised_together(const std::vector<runtime_error>& errors) {
  if (errors.size() == 1) return errors.front();
  const size_t more = errors.size() - 1;
  return runtime_error(std::string(errors.front().what()) + " (and " + std::to_string(more) + " more failed launch" +
                           (more > 1 ? "es, the next: " : ": ") + errors[1].what() + ")",
                       errors.front().get_cl_code());
}

std::shared_ptr<const launch_failure> queue_errors::record(uint64_t command,
                                                           std::shared_ptr<const submitting_thread> submitter,
                                                           runtime_error error) {
  auto failure = std::make_shared<const launch_failure>(launch_failure{command, std::move(submitter), std::move(error)});
  std::lock_guard<std::mutex> lock(mutex_);
  forget_ended();
  if (!failure->submitter->ended.load(std::memory_order_acquire)) {
    const auto of_submitter = [&](const std::shared_ptr<const launch_failure>& f) {
      return f->submitter == failure->submitter;
    };
    if (size_t(std::count_if(unseen_.begin(), unseen_.end(), of_submitter)) == most_kept_per_thread)
      unseen_.erase(std::find_if(unseen_.begin(), unseen_.end(), of_submitter));
    unseen_.push_back(failure);
  }
  kept_.store(unseen_.size(), std::memory_order_release);
  return failure;
}

void queue_errors::forget_ended() {
  unseen_.erase(std::remove_if(unseen_.begin(), unseen_.end(),
                               [](const std::shared_ptr<const launch_failure>& f) {
                                 return f->submitter->ended.load(std::memory_order_acquire);
                               }),
                unseen_.end());
}

void queue_errors::gather_slowly(uint64_t command, const launch_failure* own, std::vector<runtime_error>& raised) {
  const std::shared_ptr<submitting_thread>& me = this_submitting_thread();
  bool own_raised = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_ended();
    for (auto f = unseen_.begin(); f != unseen_.end() && (*f)->command <= command;) {
      if ((*f)->submitter != me) {
        ++f;
        continue;
      }
      own_raised = own_raised || f->get() == own;
      raised.push_back((*f)->error);
      f = unseen_.erase(f);
    }
    kept_.store(unseen_.size(), std::memory_order_release);
  }
  // The event's own command is the last one the wait covers.
  if (own != nullptr && !own_raised) raised.push_back(own->error);
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
