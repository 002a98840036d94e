// The framework's device guard for XPU: current device, streams and events.
#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <c10/util/Exception.h>

#include "hostxpu/device.hpp"
#include "streams.hpp"

namespace hostxpu {
namespace detail {
namespace {

constexpr c10::DeviceType xpu_type = c10::DeviceType::XPU;

// A recorded event is the last command of the stream at the time of recording.
struct recorded_event {
  sycl::event event;
};

// Index of a device that must not raise: -1 or an out-of-range index falls
// back to the current device.
c10::DeviceIndex device_or_current(c10::Device device) noexcept {
  const c10::DeviceIndex index = device.index();
  return index >= 0 && index < device_count() ? index : current_device_index();
}

struct xpu_guard_impl final : public c10::impl::DeviceGuardImplInterface {
  c10::DeviceType type() const override { return xpu_type; }

  c10::Device exchangeDevice(c10::Device device) const override {
    const c10::Device previous = getDevice();
    setDevice(device);
    return previous;
  }

  c10::Device getDevice() const override { return c10::Device(xpu_type, current_device_index()); }

  void setDevice(c10::Device device) const override {
    TORCH_INTERNAL_ASSERT(device.type() == xpu_type);
    set_current_device_index(checked_device(device.index()));
  }

  void uncheckedSetDevice(c10::Device device) const noexcept override {
    if (device.index() >= 0 && device.index() < device_count())
      set_current_device_index(device.index());
  }

  c10::Stream getStream(c10::Device device) const noexcept override {
    const c10::DeviceIndex index = device_or_current(device);
    return make_stream(index, current_stream_id(index));
  }

  c10::Stream getDefaultStream(c10::Device device) const override {
    return make_stream(checked_device(device.index()), 0);
  }

  c10::Stream getStreamFromGlobalPool(c10::Device device, bool) const override {
    return stream_from_pool(device.index());
  }

  c10::Stream exchangeStream(c10::Stream stream) const noexcept override {
    const c10::DeviceIndex index = device_or_current(stream.device());
    const c10::Stream previous = make_stream(index, current_stream_id(index));
    if (stream.id() >= 0 && stream.id() <= pool_streams) set_current_stream_id(index, stream.id());
    return previous;
  }

  c10::DeviceIndex deviceCount() const noexcept override {
    return c10::DeviceIndex(device_count());
  }

  bool queryStream(const c10::Stream& stream) const override { return stream_query(stream); }

  void synchronizeStream(const c10::Stream& stream) const override { stream_synchronize(stream); }

  void record(void** event, const c10::Stream& stream, const c10::DeviceIndex,
              const c10::EventFlag) const override {
    auto*& recorded = *reinterpret_cast<recorded_event**>(event);
    if (recorded == nullptr) recorded = new recorded_event;
    recorded->event = queue_of(stream).ext_oneapi_get_last_event();
  }

  // A queue cannot wait for another queue's event, so the host waits: work
  // submitted to `stream` afterwards is then ordered after the event.
  void block(void* event, const c10::Stream&) const override {
    if (event != nullptr) static_cast<recorded_event*>(event)->event.wait();
  }

  bool queryEvent(void* event) const override {
    return event == nullptr || static_cast<recorded_event*>(event)->event.is_complete();
  }

  void destroyEvent(void* event, const c10::DeviceIndex) const noexcept override {
    delete static_cast<recorded_event*>(event);
  }
};

}  // namespace
}  // namespace detail
}  // namespace hostxpu

C10_REGISTER_GUARD_IMPL(XPU, hostxpu::detail::xpu_guard_impl);
