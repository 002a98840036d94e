/*
 * Turns a Python device argument into a 64-bit index, with -1 standing for the current device.
 * Integers, strings and torch.device objects take separate branches, and an index found there is
 * compared with the device count before it is returned.
 */
#include "device_arguments.hpp"

#include <c10/core/Device.h>
#include <c10/util/Exception.h>
#include <torch/csrc/Device.h>

#include <stdexcept>

#include "hostxpu/device.hpp"

namespace py = pybind11;

namespace {

// Refuses -1 as well, so callers must deal with the "current device" value before they come here.
int64_t existing(int64_t index) {
  if (index < 0 || index >= hostxpu::device_count()) hostxpu::invalid_device_index(std::to_string(index));
  return index;
}

}  // namespace

int64_t index_in_device_string(const std::string& text) {
  // The framework checks the form, then keeps the index in 8 bits: read it again.
  const c10::Device device(text);
  TORCH_CHECK(device.type() == c10::DeviceType::XPU, "Expected an XPU device, got ", text);
  if (!device.has_index()) return -1;
  const std::string digits = text.substr(text.find(':') + 1);
  try {
    // Digits too large for 64 bits make stoll throw out_of_range, which becomes the same error as
    // for any other index without a device.
    return std::stoll(digits);
  } catch (const std::out_of_range&) {
    hostxpu::invalid_device_index(digits);
  }
}

int64_t device_index(const py::handle& device) {
  if (device.is_none()) return -1;
  if (py::isinstance<py::int_>(device)) {
    int overflow = 0;
    // On overflow this sets the flag and raises no Python exception, so the flag must be tested
    // before the value is used.
    const long long index = PyLong_AsLongLongAndOverflow(device.ptr(), &overflow);
    if (overflow != 0) hostxpu::invalid_device_index(py::str(device));
    return existing(index);
  }
  if (py::isinstance<py::str>(device)) {
    const std::string text = device.cast<std::string>();
    const int64_t index = index_in_device_string(text);
    // The -1 has to bypass existing(), which would refuse it.
    return index == -1 ? -1 : existing(index);
  }
  if (THPDevice_Check(device.ptr())) {
    const c10::Device d = reinterpret_cast<THPDevice*>(device.ptr())->device;
    TORCH_CHECK(d.type() == c10::DeviceType::XPU, "Expected an XPU device, got ", d);
    return d.has_index() ? existing(d.index()) : -1;
  }
  throw py::type_error("Expected an integer device index, an XPU device string or a torch.device, got " +
                       std::string(py::repr(device)) + " (" +
                       std::string(py::str(device.get_type().attr("__name__"))) + ")");
}
