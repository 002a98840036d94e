// Completion handle of one enqueued command.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {
class event_impl;
}

class event {
 public:
  event();  // an already completed event with no command
  explicit event(std::shared_ptr<detail::event_impl> impl) : impl_(std::move(impl)) {}

  void wait() const;
  bool is_complete() const;
  // Steady-clock nanoseconds at which the command started and ended; 0 until known.
  uint64_t start_time_ns() const;
  uint64_t end_time_ns() const;
  // Name of the kernel the command launched; empty for a command without one.
  const std::string& kernel_name() const;

  const std::shared_ptr<detail::event_impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<detail::event_impl> impl_;
};

}  // namespace _V1
}  // namespace sycl
