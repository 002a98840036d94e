// Every ATen operator without an XPU kernel of its own runs its CPU kernel
// on CPU aliases of the XPU arguments (see cpu_alias.hpp).
#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include "cpu_fallback.hpp"

#include "cpu_alias.hpp"
#include "framework_threads.hpp"
#include "half_upcast.hpp"
#include "../device/same_device.hpp"
#include "../device/streams.hpp"
#include "tensor_arguments.hpp"

namespace hostxpu {
namespace detail {

void xpu_cpu_fallback(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const size_t num_args = op.schema().arguments().size();
  const auto args = torch::jit::last(*stack, num_args);
  const c10::DeviceIndex device = common_device(op, args);
  wait_device(device);

  cpu_alias_scope scope(device);
  const auto to_cpu = [&](const at::Tensor& t) { return scope.to_cpu(t); };
  const size_t first = stack->size() - num_args;
  for (size_t i = first; i < stack->size(); ++i) {
    c10::IValue& arg = (*stack)[i];
    if (arg.isDevice()) {
      if (arg.toDevice().type() == c10::DeviceType::XPU) arg = c10::Device(c10::DeviceType::CPU);
    } else if (arg.isStorage()) {
      arg = scope.to_cpu(arg.toStorage());
    } else {
      arg = map_tensors(arg, to_cpu);
    }
  }

  {
    framework_threads_scope threads(work_of(op, torch::jit::last(*stack, num_args)));
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    call_cpu_kernel(op, stack);
    threads.ran(torch::jit::last(*stack, op.schema().returns().size()));
  }

  scope.write_back();
  const size_t num_returns = op.schema().returns().size();
  const auto to_xpu = [&](const at::Tensor& t) {
    TORCH_CHECK_NOT_IMPLEMENTED(!t.defined() || t.layout() == c10::kStrided, op.schema().name(),
                                ": the XPU device holds strided tensors only, and this call's result is ",
                                t.layout());
    return scope.to_xpu(t);
  };
  for (size_t i = stack->size() - num_returns; i < stack->size(); ++i) {
    c10::IValue& result = (*stack)[i];
    result = result.isStorage() ? c10::IValue(scope.to_xpu(result.toStorage())) : map_tensors(result, to_xpu);
  }
}

}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(_, XPU, m) {
  m.fallback(torch::CppFunction::makeFromBoxedFunction<&hostxpu::detail::xpu_cpu_fallback>());
}

// Operators with a CPU kernel of their own and a generic one for other
// backends (CompositeExplicitAutograd, or CompositeImplicitAutograd: the
// operator as others) would run the generic one here, which the fallback
// never sees: other bits than the CPU's, and for an empty batch of group_norm
// a division by zero (its generic form is a batch norm over no channels).
// They take the CPU kernel like any other operator, and with it the
// framework's autograd kernel, as on the CPU.
// test_hostxpu_layers.py checks that no such operator is missing here.
//
// linalg_eigvals.out is a composite written for the CPU and CUDA alone: it
// computes on CPU intermediates (LAPACK's geev takes host memory) and copies
// them into its out= tensor only for CUDA; for any other device it would write
// them into the XPU tensor with complex's out=, which refuses the mixture of
// devices. An out= form has no gradient to keep, so the composite's autograd is
// not missed; the functional form stays composite, and with it its path
// through linalg_eig for inputs that require grad.
TORCH_LIBRARY_IMPL(aten, XPU, m) {
  for (const char* name : {"native_group_norm", "native_layer_norm", "addr", "addr.out", "_stack", "_stack.out",
                           "silu_backward", "mish_backward", "native_channel_shuffle", "linalg_eigvals.out"})
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&hostxpu::detail::xpu_cpu_fallback>());
}
