// Half precision for the CPU fallback: operators whose CPU kernel has no
// half-precision version are computed in single precision, as device kernels
// compute half operators, and each floating-point result is rounded to half once.
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>

namespace hostxpu {
namespace detail {

// Calls `op`'s CPU kernel on the arguments at the top of `stack` (CPU tensors
// by now) and leaves its results there, as op.callBoxed does; half tensors go
// through single precision where the kernel has no half version.
void call_cpu_kernel(const c10::OperatorHandle& op, torch::jit::Stack* stack);

}  // namespace detail
}  // namespace hostxpu
