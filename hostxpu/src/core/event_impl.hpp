// State of one enqueued command, shared by its events and the queue.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forked_child.hpp"
#include "run_launch.hpp"
#include "sycl/exception.hpp"
#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

// The number of the calling thread, from 1, never reused within the process.
uint64_t this_thread_number();

// The failures of one queue's commands (see dispatch() in queue.cpp), until
// the threads that submitted them have seen them. Commands are numbered from
// 1 in submission order. A wait covers the commands up to the one it waits
// for; it raises the earliest failure among them that its thread has not seen
// yet, and every failure it covers then counts as seen by that thread. A
// failure is forgotten once its submitting thread has seen it.
class queue_errors {
 public:
  void record(uint64_t command, uint64_t submitter, runtime_error error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that never waits would keep its failures for good: the oldest go.
    if (failures_.size() == most_kept) failures_.pop_front();
    failures_.push_back(failure{command, submitter, std::move(error), {}});
    kept_.store(failures_.size(), std::memory_order_release);
  }

  // For a wait of the calling thread that covers the commands up to `command`.
  void raise_up_to(uint64_t command) {
    if (kept_.load(std::memory_order_acquire) != 0) raise_unseen(command);
  }

 private:
  static constexpr size_t most_kept = 256;

  struct failure {
    uint64_t command, submitter;
    runtime_error error;  // each wait raises a copy: threads share no exception object
    std::vector<uint64_t> seen_by;  // threads other than the submitter
  };

  void raise_unseen(uint64_t command) {
    const uint64_t me = this_thread_number();
    std::optional<runtime_error> error;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto f = failures_.begin(); f != failures_.end() && f->command <= command;) {
        const bool seen = std::find(f->seen_by.begin(), f->seen_by.end(), me) != f->seen_by.end();
        if (!seen && !error) error = f->error;
        if (f->submitter == me) {
          f = failures_.erase(f);
          continue;
        }
        if (!seen) f->seen_by.push_back(me);
        ++f;
      }
      kept_.store(failures_.size(), std::memory_order_relaxed);
    }
    if (error) throw *error;
  }

  std::mutex mutex_;
  std::atomic<size_t> kept_{0};
  std::deque<failure> failures_;  // in command order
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
  // that this thread has not seen yet. While the command's launch runs, the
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
