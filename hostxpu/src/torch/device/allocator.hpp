// The XPU allocator: host memory whose release waits for the queues.
#pragma once
#include <c10/core/Allocator.h>
#include <c10/core/Storage.h>

namespace hostxpu {
namespace detail {

// The allocator of one device (index already checked); storages keep it, so
// a later resize allocates on the same device.
c10::Allocator* device_allocator(c10::DeviceIndex device);

// XPU memory of `device` holding the bytes of a CPU storage: the storage's
// own memory, kept alive, or in guard-page mode a guarded copy.
c10::DataPtr adopt_cpu_storage(const c10::Storage& cpu, c10::DeviceIndex device);

// Releases the freed blocks whose queued work has completed.
void release_completed_frees();

}  // namespace detail
}  // namespace hostxpu
