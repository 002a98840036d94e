// The backend hooks of convolution. The framework sends a convolution on any
// device but the CPU and CUDA to convolution_overrideable (and its gradients
// to convolution_backward_overrideable); here both are the CPU's own
// convolution, called as the fallback calls any operator: on CPU aliases of
// the arguments, half through single precision and rounded once (the CPU has
// no half convolution kernels), so the device gives the CPU's result.
#include <ATen/ATen.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <torch/library.h>

#include "cpu_fallback.hpp"

namespace hostxpu {
namespace detail {
namespace {

// Looked up at load: the framework's operators are registered by then, and a
// forked child finds them made.
const c10::OperatorHandle convolution_op =
    c10::Dispatcher::singleton().findSchemaOrThrow("aten::convolution", "");
const c10::OperatorHandle convolution_backward_op =
    c10::Dispatcher::singleton().findSchemaOrThrow("aten::convolution_backward", "");

// The hook's arguments are the convolution's.
void convolution_on_cpu(const c10::OperatorHandle& /*hook*/, torch::jit::Stack* stack) {
  xpu_cpu_fallback(convolution_op, stack);
}

// The backward hook's arguments are convolution_backward's but for the bias
// sizes (after the weight), which say only that there is a bias gradient to
// compute: one value a channel of grad_output.
void convolution_backward_on_cpu(const c10::OperatorHandle& /*hook*/, torch::jit::Stack* stack) {
  constexpr size_t hook_arguments = 10;
  constexpr size_t bias_sizes_at = 3;
  const size_t first = stack->size() - hook_arguments;
  const c10::List<bool> output_mask = stack->back().toBoolList();
  c10::IValue bias_sizes;
  if (output_mask.get(2)) bias_sizes = std::vector<int64_t>{(*stack)[first].toTensor().size(1)};
  stack->insert(stack->begin() + first + bias_sizes_at, std::move(bias_sizes));
  xpu_cpu_fallback(convolution_backward_op, stack);
}

}  // namespace
}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  using namespace hostxpu::detail;
  m.impl("convolution_overrideable", torch::CppFunction::makeFromBoxedFunction<&convolution_on_cpu>());
  m.impl("convolution_backward_overrideable",
         torch::CppFunction::makeFromBoxedFunction<&convolution_backward_on_cpu>());
}
