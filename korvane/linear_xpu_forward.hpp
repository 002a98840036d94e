// Native entry points of the module, exported for callers that link it.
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
