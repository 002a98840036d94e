// What the command groups hand each GEMV kernel, by value.
#pragma once
#include <cstddef>

template <typename T>
struct qlinear_kernel_args {
  const T* weights;  // feature-blocked: feature 16b+n, input k at b*16*K + 16k + n
  const T* input;    // one row of K elements
  T* output;         // N elements
  size_t N;
  size_t K;
  size_t M;
};

// Launch geometry shared by both kernels.
constexpr int WG_SIZE = 128;        // work-items per work-group
constexpr int FEATURE_BLOCK = 16;   // output features per work-group
constexpr int SLM_BYTES = 4096;     // partial-sum area per work-group
constexpr unsigned REDUCER_LANE = 127;  // the work-item that reduces and stores
