// The GPU-runtime call that maps a framework stream to its SYCL queue.
#pragma once
#include <c10/core/Stream.h>

#include "sycl/queue.hpp"

namespace xpu {

// The in-order queue that carries the work of an XPU stream. The queue lives
// as long as the process, so the reference stays valid.
sycl::queue& get_queue_from_stream(c10::Stream stream);

}  // namespace xpu
