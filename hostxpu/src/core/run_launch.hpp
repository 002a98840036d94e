// The executor: runs a launch's work-groups in parallel on a pool of worker
// threads, sized to the machine and created once, with the calling thread
// taking part.
#pragma once
#include <atomic>
#include <cstdint>

#include "sycl/detail/launch.hpp"

namespace hostxpu {
namespace detail {

// Told the number of a launch once it can be helped (see help_launch), and 0
// when it has ended.
struct launch_observer {
  virtual void launch_running(uint64_t launch) = 0;

 protected:
  ~launch_observer() = default;
};

// Returns when every work-group of the launch has finished.
void run_launch(const sycl::detail::kernel_launch& launch, launch_observer* observer = nullptr);

// Runs groups of launch number `launch` on the calling thread while any are
// left to hand out: a thread waiting for a launch to end computes instead of
// only polling. Returns false if the launch is not published in the executor
// (not yet, or no more), so that the waiter may look again.
bool help_launch(uint64_t launch);

}  // namespace detail
}  // namespace hostxpu
