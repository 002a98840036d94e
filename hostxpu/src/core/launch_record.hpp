// Adds an enqueued launch to the launch trace.
#pragma once
#include "sycl/detail/launch.hpp"

namespace hostxpu {
namespace detail {
void record_launch(const sycl::detail::kernel_launch& launch);
}
}  // namespace hostxpu
