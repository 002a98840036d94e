// Which waits raise a launch that failed after submit() had returned.
//
// A failed launch is raised to the thread that submitted it, by the first of
// that thread's waits that covers it, and by every wait on the failed
// command's own event, whichever thread waits. Other threads' waits on the
// queue or the device do not raise it.
//
// Why not to other threads as well: whether another thread's wait came before
// the submitter's would decide whether that thread heard of it, so it could
// count on nothing; and every operator on XPU tensors waits for the whole
// device, which would hand one thread's failures to every thread that runs
// one. A thread that uses another's results has synchronised with it, which
// can pass the error on, or waits on the launch's event.
//
// So a queue keeps a failure only until its submitter has seen it or has
// ended (and at most 256 unseen ones of each thread); the failed command's
// event keeps its own for as long as it lives. One wait that raises several
// failures raises them as one error.
//
// A launch often fails for want of memory, so recording its failure must not
// need any: its place in the queue's list is taken when it is submitted (a
// failure_slot), and an error made at load stands in for one whose message
// cannot be made.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "sycl/exception.hpp"

namespace sycl {
inline namespace _V1 {
class queue;

namespace detail {

// A thread that submits commands, as the failures of its launches know it.
struct submitting_thread {
  std::atomic<bool> ended{false};
};

// The calling thread's, marked ended as the thread ends.
const std::shared_ptr<submitting_thread>& this_submitting_thread();

struct launch_failure {
  uint64_t command = 0;  // numbered from 1 in submission order, per queue
  std::shared_ptr<const submitting_thread> submitter;
  // Each wait raises a copy: threads share no exception object.
  std::shared_ptr<const runtime_error> error;
};

// One launch_failure, not yet filled in: the place of a submitted launch's
// failure in its queue's list, which recording the failure moves there.
using failure_slot = std::list<launch_failure>;

// A slot for a launch being submitted: one of `spares`, or a new one.
inline failure_slot slot_from(failure_slot& spares) {
  failure_slot slot;
  if (spares.empty())
    slot.emplace_back();
  else
    slot.splice(slot.end(), spares, spares.begin());
  return slot;
}

// What a failed launch raises when there was no memory to say more: made at
// load.
const std::shared_ptr<const runtime_error>& failure_without_memory();

// What one wait raises for several failures (in command order, queue by
// queue): one error, with the first one's code and message, which counts the
// others and quotes the next.
runtime_error raised_together(const std::vector<runtime_error>& errors);

// The end of a wait that gathered `raised` (each a single launch's failure):
// throws them together, if there are any.
inline void raise_gathered(const std::vector<runtime_error>& raised) {
  if (!raised.empty()) throw raised_together(raised);
}

// The failures of one queue's commands that their submitters have not seen.
class queue_errors {
 public:
  // By the queue's thread: the failure of `command`, in the slot taken at
  // its submission (left empty). Allocates nothing.
  void record(failure_slot& slot, uint64_t command, std::shared_ptr<const submitting_thread> submitter,
              std::shared_ptr<const runtime_error> error) noexcept;

  // For a wait of the calling thread that covers the commands up to
  // `command`: adds to `raised` the failures that the wait raises, and
  // forgets them; `own` is the failure of the event waited for, if any.
  void gather_for_wait(uint64_t command, const runtime_error* own, std::vector<runtime_error>& raised) {
    if (kept_.load(std::memory_order_acquire) != 0 || own != nullptr) gather_slowly(command, own, raised);
  }

  // How many it keeps, for the tests.
  size_t kept() const { return kept_.load(std::memory_order_acquire); }

 private:
  // A thread that never waits keeps no more than these on one queue: its
  // oldest goes, raised only by its event from then on.
  static constexpr size_t most_kept_per_thread = 256;

  void gather_slowly(uint64_t command, const runtime_error* own, std::vector<runtime_error>& raised);
  // Under the lock: failures whose submitter has ended go.
  void forget_ended();

  std::mutex mutex_;
  std::atomic<size_t> kept_{0};
  failure_slot unseen_;  // in command order
};

// A wait for `q` that gathers into `raised` what queue::wait() would raise,
// for a wait that covers several queues (a device's) and raises once.
void wait_gathering(const queue& q, std::vector<runtime_error>& raised);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
