// The executor: runs a launch's work-groups in parallel on a pool of worker
// threads, sized to the machine and created once, with the calling thread
// taking part.
#pragma once
#include "sycl/detail/launch.hpp"

namespace hostxpu {
namespace detail {

// Returns when every work-group of the launch has finished.
void run_launch(const sycl::detail::kernel_launch& launch);

}  // namespace detail
}  // namespace hostxpu
