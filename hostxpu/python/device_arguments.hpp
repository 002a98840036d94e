// Device arguments of the hostxpu functions, read as the framework's own
// device functions read them, without narrowing to its 8-bit device index.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

// The index that "xpu:N" names, as written (-1 for "xpu"); any other string
// that is not an XPU device is refused.
int64_t index_in_device_string(const std::string& text);

// None, "xpu" or a torch.device without an index: -1, the current device.
// An integer, "xpu:N" or torch.device("xpu", N) must name an existing device;
// anything else raises TypeError.
int64_t device_index(const pybind11::handle& device);
