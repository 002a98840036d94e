// The private submodule hostxpu._testing, built only with HOSTXPU_TESTING (the
// test command turns it on): kernels that tests submit through
// xpu::get_queue_from_stream to show stream, allocator and guard-page
// behaviour, a read of a raw address, and the runtime's test points
// (src/core/testing_hooks.hpp).
#pragma once
#include <pybind11/pybind11.h>

void add_testing_module(pybind11::module_& parent);
