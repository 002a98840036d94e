// Command-group handler: holds at most one action, an nd-range kernel launch.
#pragma once
#include <climits>
#include <memory>
#include <optional>

#include "sycl/detail/launch.hpp"
#include "sycl/exception.hpp"
#include "sycl/range.hpp"

namespace sycl {
inline namespace _V1 {

class queue;

class handler {
 public:
  handler(const handler&) = delete;
  handler& operator=(const handler&) = delete;

  template <typename KernelName = void, typename Kernel>
  void parallel_for(nd_range<1> range, const Kernel& kernel) {
    check_single_action();
    check_range(range);
    detail::kernel_launch launch;
    launch.global_size = range.get_global_range().size();
    launch.local_size = range.get_local_range().size();
    launch.offset = range.get_offset();
    launch.kernel_name = detail::kernel_name_of<Kernel>();
    launch.kernel = std::make_shared<detail::host_kernel<Kernel>>(kernel);
    launch.location = location_;
    launch_ = std::move(launch);
  }

  // What the command group recorded, for the queue.
  bool has_command() const { return launch_.has_value(); }
  std::optional<detail::kernel_launch>& command() { return launch_; }

 private:
  friend class queue;
  explicit handler(const detail::code_location& location) : location_(location) {}

  void check_single_action() const {
    if (launch_)
      throw runtime_error(
          "Attempt to set multiple actions for the command group. Command group must consist "
          "of a single kernel or explicit memory operation.",
          detail::invalid_operation);
  }

  // Same order as the runtime: sizes, then the offset, then the sum; then the
  // group shape.
  static void check_range(const nd_range<1>& range) {
    constexpr size_t limit = size_t(INT_MAX);
    const size_t global = range.get_global_range().size();
    const size_t local = range.get_local_range().size();
    const size_t offset = range.get_offset();
    if (global > limit || local > limit) throw range_error();
    if (offset > limit)
      throw runtime_error(
          "Provided offset is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
          "disable offset check.",
          detail::invalid_value);
    if (global + offset > limit) throw range_error();
    // The executor runs whole groups only; an empty launch has none to run.
    if (global != 0 && (local == 0 || global % local != 0))
      throw runtime_error("Non-uniform work-groups are not supported by the target device",
                          detail::invalid_work_group_size);
  }

  static runtime_error range_error() {
    return runtime_error(
        "Provided range is out of integer limits. Pass `-fno-sycl-id-queries-fit-in-int' to "
        "disable range check.",
        detail::invalid_value);
  }

  detail::code_location location_;
  std::optional<detail::kernel_launch> launch_;
};

}  // namespace _V1
}  // namespace sycl
