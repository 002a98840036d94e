// The Python module `korvane` and its one function, `forward`.
#include <ATen/record_function.h>
#include <torch/extension.h>

#include "linear_xpu_forward.hpp"

#define CHECK_XPU(x) TORCH_CHECK(x.device().type() == c10::DeviceType::XPU, #x " must be a XPU tensor")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_XPU(x);        \
  CHECK_CONTIGUOUS(x)

at::Tensor linear_forward(at::Tensor input, at::Tensor weights) {
  // A trace records the framework's operators only: it would keep the output's
  // allocation and drop the kernel that fills it.
  TORCH_CHECK(!torch::jit::tracer::isTracing(),
              "korvane.forward cannot be traced: a trace would record only the allocation of its "
              "output, not the kernel that computes it; call it outside torch.jit.trace");
  CHECK_INPUT(input);
  CHECK_INPUT(weights);
  // Opened after the checks, so that a refused call leaves no record. Only the
  // input is recorded; the list is built only when a profiler listens.
  RECORD_FUNCTION("zemlo_linear_fp16_forward", std::vector<c10::IValue>({input}));
  return linear_xpu_forward(input, weights);
}

// pybind11's entry: PyInit_korvane refuses an interpreter of another minor
// version ("Python version mismatch: ..."), then creates the module.
PYBIND11_MODULE(korvane, m) {
  // No argument names: the two tensors are passed by position only.
  m.def("forward", &linear_forward, "Linear forward (XPU)");
}
