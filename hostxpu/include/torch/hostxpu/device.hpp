// The XPU devices of the host platform: count, current device, streams,
// synchronisation and the allocator's mode.
#pragma once
#include <c10/core/Stream.h>

#include <cstdint>
#include <string>

namespace hostxpu {

// From HOSTXPU_DEVICES (default 1), fixed at first use.
int device_count();
// Per thread; starts at 0.
int current_device();
// Indices are checked before any narrowing: one outside [0, device_count())
// is refused, never taken modulo the framework's 8-bit device index.
void set_device(int64_t index);
// Throws the error for an index (as the caller wrote it) that names no device.
[[noreturn]] void invalid_device_index(const std::string& index);

// Blocks until every stream of the device has finished its work (-1: the
// current device) and then releases freed memory that no longer needs to wait.
void synchronize(int64_t device = -1);

// Streams of a device (-1: the current device). Each stream owns one in-order queue.
c10::Stream default_stream(int64_t device = -1);
c10::Stream current_stream(int64_t device = -1);
// The next stream of the device's pool, round robin; never the default stream.
c10::Stream stream_from_pool(int64_t device = -1);
// Makes `stream` current for its device on this thread; returns the previous one.
c10::Stream set_current_stream(c10::Stream stream);
bool stream_query(c10::Stream stream);  // true once all its work has completed
void stream_synchronize(c10::Stream stream);

// HOSTXPU_GUARD_PAGES=1: every allocation ends next to an inaccessible page.
bool guard_pages_enabled();

}  // namespace hostxpu
