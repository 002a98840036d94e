// The SYCL subset of the host platform.
#pragma once
#include "sycl/detail/code_location.hpp"
#include "sycl/event.hpp"
#include "sycl/exception.hpp"
#include "sycl/half.hpp"
#include "sycl/handler.hpp"
#include "sycl/queue.hpp"
#include "sycl/range.hpp"
