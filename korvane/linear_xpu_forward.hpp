// Native entry points of the module, exported for callers that link it.
//
// Fixed names. These names are seen outside the module and cannot change,
// although "qlinear" and "fp16" are historical (the kernels are not quantised
// and serve half, float and double alike):
// - the exported symbols below, which callers link against;
// - the kernel type names ("_ZTSZZ23qlinear_xpu_kernel_fp16I...EE_..." and
//   "...EE0_..."): a SYCL kernel without a name is named after the type of its
//   lambda, which spells the name and parameter types of the function template
//   qlinear_xpu_kernel_fp16 and the order of its two command groups (K = 4096
//   first, 11008 second), so renaming the function, changing its parameters or
//   reordering its command groups renames the kernels;
// - the source file name linear_xpu_kernel_fp16_esimd.cpp, reported with each
//   launch's source location;
// - the labels "dpcpp_kernel" (the profiler log's entry for each launch) and
//   "zemlo_linear_fp16_forward" (the framework profiler's scope of forward).
// Profilers and trace tools select the module's work by these names, and the
// tests pin them.
#pragma once
#include <ATen/ATen.h>

#define KORVANE_EXPORT __attribute__((visibility("default")))

// Checks both tensors and computes input x weights^T on the XPU device.
KORVANE_EXPORT at::Tensor linear_forward(at::Tensor input, at::Tensor weights);
// Reads M, K and N from the shapes and hands over to xpu_forward_fp16.
KORVANE_EXPORT at::Tensor linear_xpu_forward(at::Tensor input, at::Tensor weights);
// M != 1: the framework's linear. M == 1: one GEMV kernel launch.
KORVANE_EXPORT at::Tensor xpu_forward_fp16(at::Tensor input, at::Tensor weights, int64_t M,
                                           int64_t K, int64_t N);
