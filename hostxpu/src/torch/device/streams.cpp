// XPU devices and streams: the device count, the per-thread current device
// and current streams, and the one in-order queue that each stream owns.
#include "streams.hpp"

#include <c10/util/Exception.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "../../core/forked_child.hpp"
#include "../../core/launch_failures.hpp"
#include "../../core/settings.hpp"
#include "allocator.hpp"
#include "hostxpu/device.hpp"
#include "xpu/stream.hpp"

namespace hostxpu {
namespace detail {
namespace {

constexpr int queues_per_device = int(pool_streams) + 1;

int read_device_count() {
  const std::string takes = "a device count from 1 to " + std::to_string(max_devices);
  return int(integer_setting("HOSTXPU_DEVICES", 1, max_devices, 1, takes.c_str()));
}

// Queues are made on first use and never destroyed: references handed out by
// get_queue_from_stream stay valid, and nothing depends on the order of
// static destruction at exit.
struct queue_table {
  std::array<std::atomic<sycl::queue*>, max_devices * queues_per_device> by_stream{};
  // Every queue made so far, in order of creation, for the allocator.
  std::array<std::atomic<sycl::queue*>, max_devices * queues_per_device> made{};
  std::atomic<int> made_count{0};
  std::array<std::atomic<uint32_t>, max_devices> next_pool{};
  std::mutex create_mutex;
};

queue_table& queues() {
  static queue_table* table = new queue_table;
  return *table;
}

// Made at load, and its lock held across fork(): a child forked before any
// thread of the device may make queues.
const bool queue_table_lock_held_across_fork = [] {
  hold_across_fork(queues().create_mutex, "queue table");
  return true;
}();

thread_local c10::DeviceIndex t_current_device = 0;
thread_local std::array<c10::StreamId, max_devices> t_current_stream{};

}  // namespace

int device_count() {
  static const int count = read_device_count();
  return count;
}

namespace {
// Read at load, for the same reason as the queue table.
const bool device_count_read = [] {
  device_count();
  return true;
}();
}  // namespace

c10::DeviceIndex checked_device(int64_t index) {
  if (index == -1) {
    check_not_forked_child();
    return t_current_device;
  }
  return existing_device(index);
}

c10::DeviceIndex existing_device(int64_t index) {
  check_not_forked_child();
  if (index < 0 || index >= device_count()) invalid_device_index(std::to_string(index));
  return c10::DeviceIndex(index);
}

c10::DeviceIndex current_device_index() { return t_current_device; }
void set_current_device_index(c10::DeviceIndex index) { t_current_device = index; }

c10::Stream make_stream(c10::DeviceIndex device, c10::StreamId id) {
  return c10::Stream(c10::Stream::UNSAFE, c10::Device(c10::DeviceType::XPU, device), id);
}

c10::StreamId current_stream_id(c10::DeviceIndex device) { return t_current_stream[device]; }
void set_current_stream_id(c10::DeviceIndex device, c10::StreamId id) {
  t_current_stream[device] = id;
}

c10::StreamId next_pool_stream_id(c10::DeviceIndex device) {
  const uint32_t n = queues().next_pool[device].fetch_add(1, std::memory_order_relaxed);
  return c10::StreamId(n % uint32_t(pool_streams)) + 1;
}

sycl::queue& queue_of(c10::Stream stream) {
  TORCH_CHECK(stream.device_type() == c10::DeviceType::XPU, "Expected an XPU stream, got ",
              stream);
  const c10::DeviceIndex device = checked_device(stream.device_index());
  TORCH_CHECK(stream.id() >= 0 && stream.id() <= pool_streams, "Unknown XPU stream ", stream);
  queue_table& table = queues();
  auto& slot = table.by_stream[size_t(device) * queues_per_device + size_t(stream.id())];
  if (sycl::queue* q = slot.load(std::memory_order_acquire)) return *q;
  std::lock_guard<std::mutex> lock(table.create_mutex);
  if (sycl::queue* q = slot.load(std::memory_order_acquire)) return *q;
  auto* q = new sycl::queue();
  const int n = table.made_count.load(std::memory_order_relaxed);
  table.made[size_t(n)].store(q, std::memory_order_relaxed);
  table.made_count.store(n + 1, std::memory_order_release);
  slot.store(q, std::memory_order_release);
  return *q;
}

// Every queue is waited for, and the failures that each one's wait would
// raise are raised together: one wait of this thread, which sees all of them.
void wait_device(c10::DeviceIndex device) {
  check_not_forked_child();
  queue_table& table = queues();
  std::vector<sycl::runtime_error> raised;
  for (int id = 0; id < queues_per_device; ++id) {
    auto& slot = table.by_stream[size_t(device) * queues_per_device + size_t(id)];
    if (sycl::queue* q = slot.load(std::memory_order_acquire)) sycl::detail::wait_gathering(*q, raised);
  }
  sycl::detail::raise_gathered(raised);
}

std::vector<sycl::event> last_events_of_all_queues() {
  queue_table& table = queues();
  const int n = table.made_count.load(std::memory_order_acquire);
  std::vector<sycl::event> events;
  events.reserve(size_t(n));
  for (int i = 0; i < n; ++i)
    events.push_back(table.made[size_t(i)].load(std::memory_order_relaxed)->ext_oneapi_get_last_event());
  return events;
}

}  // namespace detail

int device_count() { return detail::device_count(); }
int current_device() { return detail::current_device_index(); }

void invalid_device_index(const std::string& index) {
  TORCH_CHECK(false, "Invalid XPU device index ", index, "; the number of XPU devices is ",
              detail::device_count(), " (HOSTXPU_DEVICES)");
}

void set_device(int64_t index) { detail::set_current_device_index(detail::existing_device(index)); }

void synchronize(int64_t device) {
  detail::wait_device(detail::checked_device(device));
  detail::release_completed_frees();
}

c10::Stream default_stream(int64_t device) {
  return detail::make_stream(detail::checked_device(device), 0);
}

c10::Stream current_stream(int64_t device) {
  const c10::DeviceIndex d = detail::checked_device(device);
  return detail::make_stream(d, detail::current_stream_id(d));
}

c10::Stream stream_from_pool(int64_t device) {
  const c10::DeviceIndex d = detail::checked_device(device);
  return detail::make_stream(d, detail::next_pool_stream_id(d));
}

c10::Stream set_current_stream(c10::Stream stream) {
  detail::queue_of(stream);  // refuses streams that are not ours
  const c10::DeviceIndex d = stream.device_index();
  const c10::Stream previous = detail::make_stream(d, detail::current_stream_id(d));
  detail::set_current_stream_id(d, stream.id());
  return previous;
}

bool stream_query(c10::Stream stream) {
  return detail::queue_of(stream).ext_oneapi_get_last_event().is_complete();
}

void stream_synchronize(c10::Stream stream) { detail::queue_of(stream).wait(); }

}  // namespace hostxpu

namespace xpu {

sycl::queue& get_queue_from_stream(c10::Stream stream) { return hostxpu::detail::queue_of(stream); }

}  // namespace xpu
