// The CPU fallback: an ATen operator without an XPU kernel of its own runs
// its CPU kernel on CPU aliases of the XPU arguments.
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/stack.h>

namespace hostxpu {
namespace detail {

// Runs `op` on the arguments at the top of `stack` as the fallback does, and
// leaves its results there: for the operators with XPU kernels of their own,
// the calls those leave to the framework's CPU kernels (and their errors).
void xpu_cpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack);

}  // namespace detail
}  // namespace hostxpu
