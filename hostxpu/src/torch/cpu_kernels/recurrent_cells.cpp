// The fused GRU cell. The framework's GRU cell takes the fused kernel for XPU
// tensors, as for CUDA ones, and the CPU has none; on the CPU the cell is
// computed by element-wise operators. Here the fused cell is those operators,
// in the CPU's order, registered above autograd as well: the gradients are
// then the framework's own gradients of the CPU's computation.
// (The framework's LSTM cell takes the fused kernel for CUDA alone.)
#include <ATen/ATen.h>
#include <torch/library.h>

#include <tuple>

namespace hostxpu {
namespace detail {
namespace {

// Given the products of the input and of the hidden state with their weights,
// without biases. The CPU adds each bias within its product (a linear); here
// it is added to the product, one rounding apart.
std::tuple<at::Tensor, at::Tensor> gru_cell(const at::Tensor& input_gates, const at::Tensor& hidden_gates,
                                            const at::Tensor& hx, const c10::optional<at::Tensor>& input_bias,
                                            const c10::optional<at::Tensor>& hidden_bias) {
  const auto with_bias = [](const at::Tensor& gates, const c10::optional<at::Tensor>& bias) {
    return bias && bias->defined() ? gates + *bias : gates.clone();
  };
  const auto igates = with_bias(input_gates, input_bias).unsafe_chunk(3, 1);
  const auto hgates = with_bias(hidden_gates, hidden_bias).unsafe_chunk(3, 1);
  const at::Tensor reset_gate = hgates[0].add_(igates[0]).sigmoid_();
  const at::Tensor input_gate = hgates[1].add_(igates[1]).sigmoid_();
  const at::Tensor new_gate = igates[2].add(hgates[2].mul_(reset_gate)).tanh_();
  at::Tensor hy = (hx - new_gate).mul_(input_gate).add_(new_gate);
  // The framework keeps the fused kernel's workspace only for that kernel's backward.
  return {std::move(hy), at::empty({0}, hx.options())};
}

}  // namespace
}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(aten, AutogradXPU, m) { m.impl("_thnn_fused_gru_cell", TORCH_FN(hostxpu::detail::gru_cell)); }
TORCH_LIBRARY_IMPL(aten, XPU, m) { m.impl("_thnn_fused_gru_cell", TORCH_FN(hostxpu::detail::gru_cell)); }
