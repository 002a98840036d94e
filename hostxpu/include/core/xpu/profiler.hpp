// The GPU-runtime call that reports a kernel launch to the profiler.
#pragma once
#include <string>

#include "sycl/event.hpp"

namespace xpu {

// Adds the launch behind `event` to the profiler log under `label`; its
// times are read once the event has completed.
void profiler_record(std::string label, sycl::event& event);

}  // namespace xpu
