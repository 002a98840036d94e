// State of one enqueued command, shared by its events and the queue.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

class event_impl {
 public:
  explicit event_impl(std::string kernel_name = std::string()) : kernel_name_(std::move(kernel_name)) {}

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
  void wait() {
    waiters_.wait([this] { return complete_.load(); }, hostxpu::detail::spin::event_wait,
                  hostxpu::detail::spin::event_wait_yielding);
  }
  uint64_t start_ns() const { return start_ns_.load(); }
  uint64_t end_ns() const { return end_ns_.load(); }
  const std::string& kernel_name() const { return kernel_name_; }

 private:
  const std::string kernel_name_;
  std::atomic<uint64_t> start_ns_{0};
  std::atomic<uint64_t> end_ns_{0};
  std::atomic<bool> complete_{false};
  hostxpu::detail::wait_point waiters_;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
