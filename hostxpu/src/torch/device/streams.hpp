// Devices, streams and their queues, shared by the device guard, the
// allocator, the copies and the CPU fallback.
#pragma once
#include <c10/core/Stream.h>

#include <vector>

#include "sycl/event.hpp"
#include "sycl/queue.hpp"

namespace hostxpu {
namespace detail {

constexpr int max_devices = 64;
// Stream ids: 0 is a device's default stream, 1..pool_streams its pool.
constexpr c10::StreamId pool_streams = 32;

int device_count();
// -1 stands for the current device; anything else must name a device.
c10::DeviceIndex checked_device(int64_t index);
// An index that must name a device, -1 included.
c10::DeviceIndex existing_device(int64_t index);
c10::DeviceIndex current_device_index();
void set_current_device_index(c10::DeviceIndex index);  // index already checked

c10::Stream make_stream(c10::DeviceIndex device, c10::StreamId id);
c10::StreamId current_stream_id(c10::DeviceIndex device);
void set_current_stream_id(c10::DeviceIndex device, c10::StreamId id);
c10::StreamId next_pool_stream_id(c10::DeviceIndex device);

sycl::queue& queue_of(c10::Stream stream);
// Blocks until every queue of the device has drained; raises, as one error,
// the failures of this thread's launches on them that it has not seen.
void wait_device(c10::DeviceIndex device);
// The last event of every queue made so far, on any device.
std::vector<sycl::event> last_events_of_all_queues();

}  // namespace detail
}  // namespace hostxpu
