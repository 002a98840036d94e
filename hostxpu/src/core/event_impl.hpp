// State of one enqueued command, shared by its events and the queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forked_child.hpp"
#include "launch_failures.hpp"
#include "run_launch.hpp"
#include "sycl/exception.hpp"
#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

class event_impl final : public hostxpu::detail::launch_observer {
 public:
  explicit event_impl(std::string kernel_name = std::string(), std::shared_ptr<queue_errors> errors = nullptr,
                      uint64_t command = 0)
      : kernel_name_(std::move(kernel_name)), errors_(std::move(errors)), command_(command) {}

  static uint64_t now_ns();

  void mark_started() { start_ns_.store(now_ns()); }
  void mark_complete() {
    end_ns_.store(now_ns());
    complete_.store(true);
    waiters_.notify_all();
  }
  // An event with nothing to run: complete from the start.
  void mark_empty_complete() { complete_.store(true); }

  bool is_complete() const { return complete_.load(); }
  // The queue's thread, before the command completes.
  void set_failure(std::shared_ptr<const runtime_error> failure) noexcept { failure_ = std::move(failure); }

  // Raises what launch_failures.hpp says: this command's failure, if any,
  // and those of the commands up to it that this thread submitted and has
  // not seen. A queue's wait (`on_the_event` false) waits for its last
  // event and raises only the latter. While the command's launch runs, the
  // waiting thread runs groups of it.
  void wait(bool on_the_event = true) {
    std::vector<runtime_error> raised;
    wait_gathering(on_the_event, raised);
    raise_gathered(raised);
  }
  // The same wait, which adds what it would raise to `raised`.
  void wait_gathering(bool on_the_event, std::vector<runtime_error>& raised) {
    hostxpu::detail::check_not_forked_child();  // no thread would complete it; before any lock
    if (!complete_.load()) {
      uint64_t helped = 0;
      waiters_.wait(
          [this, &helped] {
            if (complete_.load()) return true;
            const uint64_t launch = running_launch_.load(std::memory_order_relaxed);
            if (launch != 0 && launch != helped && hostxpu::detail::help_launch(launch)) helped = launch;
            return complete_.load();
          },
          hostxpu::detail::spin::event_wait, hostxpu::detail::spin::event_wait_yielding);
    }
    // Written before complete_ was set, and never again.
    if (errors_) errors_->gather_for_wait(command_, on_the_event ? failure_.get() : nullptr, raised);
  }
  // The queue's thread: the command's launch runs now (or, with 0, has ended).
  // A waiter that went to sleep before is woken to help.
  void launch_running(uint64_t launch) override {
    running_launch_.store(launch);
    if (launch != 0) waiters_.notify_all();
  }
  uint64_t start_ns() const { return start_ns_.load(); }
  uint64_t end_ns() const { return end_ns_.load(); }
  const std::string& kernel_name() const { return kernel_name_; }
  const std::shared_ptr<queue_errors>& errors() const { return errors_; }

 private:
  const std::string kernel_name_;
  const std::shared_ptr<queue_errors> errors_;  // null for an event without a queue
  const uint64_t command_;
  std::shared_ptr<const runtime_error> failure_;
  std::atomic<uint64_t> start_ns_{0};
  std::atomic<uint64_t> end_ns_{0};
  std::atomic<bool> complete_{false};
  std::atomic<uint64_t> running_launch_{0};
  hostxpu::detail::wait_point waiters_;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
