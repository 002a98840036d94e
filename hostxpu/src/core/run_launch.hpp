// The executor: runs a launch's work-groups in parallel on a pool of worker
// threads, sized to the machine and created once, with the calling thread
// taking part.
#pragma once
#include <atomic>
#include <cstdint>

#include "sycl/detail/launch.hpp"

namespace hostxpu {
namespace detail {

// Returns when every work-group of the launch has finished. While it runs,
// `running` (if given) holds its number, for help_launch.
void run_launch(const sycl::detail::kernel_launch& launch, std::atomic<uint64_t>* running = nullptr);

// Runs groups of launch number `launch` on the calling thread while any are
// left to hand out: a thread waiting for a launch to end computes instead of
// only polling. Does nothing if that launch is not running.
void help_launch(uint64_t launch);

}  // namespace detail
}  // namespace hostxpu
