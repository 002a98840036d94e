// State of one enqueued command, shared by its events and the queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "forked_child.hpp"
#include "run_launch.hpp"
#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

// The failures of one queue's commands that no wait has reported yet (see
// dispatch() in queue.cpp). Commands are numbered from 1 in submission order.
class queue_errors {
 public:
  // Keeps the first failure; later ones, until a wait has reported it, are dropped.
  void record(uint64_t command, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) return;
    command_ = command;
    error_ = std::move(error);
    pending_.store(true, std::memory_order_release);
  }

  // Raises, once, the failure of a command up to `command`.
  void raise_up_to(uint64_t command) {
    if (pending_.load(std::memory_order_acquire)) raise_pending(command);
  }

 private:
  void raise_pending(uint64_t command) {
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_ || command_ > command) return;
      error.swap(error_);
      pending_.store(false, std::memory_order_relaxed);
    }
    std::rethrow_exception(error);
  }

  std::mutex mutex_;
  std::atomic<bool> pending_{false};
  uint64_t command_ = 0;
  std::exception_ptr error_;
};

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
  // Raises the failure of this command or of an earlier one of its queue
  // that no wait has reported yet. While the command's launch runs, the
  // waiting thread runs groups of it.
  void wait() {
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
    if (errors_) errors_->raise_up_to(command_);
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

 private:
  const std::string kernel_name_;
  const std::shared_ptr<queue_errors> errors_;  // null for an event without a queue
  const uint64_t command_;
  std::atomic<uint64_t> start_ns_{0};
  std::atomic<uint64_t> end_ns_{0};
  std::atomic<bool> complete_{false};
  std::atomic<uint64_t> running_launch_{0};
  hostxpu::detail::wait_point waiters_;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
