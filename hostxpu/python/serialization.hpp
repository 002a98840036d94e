// Saving and loading XPU storages with the framework's serialization.
#pragma once
#include <pybind11/pybind11.h>

// Registers the location tag "xpu:N" with torch.serialization, so that
// torch.save and torch.load (map_location "xpu", "xpu:N", "cpu") handle XPU
// storages, and makes pickle write them in the format torch.save writes.
void register_serialization();
