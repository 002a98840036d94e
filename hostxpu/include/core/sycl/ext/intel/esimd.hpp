// The ESIMD subset of the host platform.
#pragma once
#include "sycl/ext/intel/esimd/memory.hpp"
#include "sycl/ext/intel/esimd/simd.hpp"
#include "sycl/half.hpp"
