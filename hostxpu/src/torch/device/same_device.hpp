// The device rule of an operator call that the CPU fallback runs: as for the
// framework's other devices, all tensors must be on one device, except CPU
// scalars (0-dimensional inputs) and the CPU index tensors of indexing.
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/ivalue.h>

#include "../cpu_kernels/tensor_arguments.hpp"

namespace hostxpu {
namespace detail {

// The one XPU device of the call (the current device when no argument names
// one). Anything on another device is refused with the framework's message:
// "Expected all tensors to be on the same device, but found at least two
// devices, xpu:0 and cpu! ...".
c10::DeviceIndex common_device(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args);

}  // namespace detail
}  // namespace hostxpu
