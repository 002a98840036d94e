// GEMV kernel for 4096-wide rows: work-item l of group g multiplies input elements
// 32l .. 32l+31 with the 16 x 32 weights of features 16g .. 16g+15, a 1024-byte slice of the
// group's 131,072-byte block in binary16 (four 256-byte block loads), and the group adds the
// 128 partial sums in the fixed order of qlinear_kernel_common.hpp.
#pragma once
#include "qlinear_kernel_common.hpp"

namespace qlinear_detail {
struct shape_4096 {
  static constexpr int K = 4096;
  // The whole of both slices (the slices of the next work-item are its own to fetch).
  static constexpr int weight_prefetch = (K / WG_SIZE) * FEATURE_BLOCK;
  static constexpr int input_prefetch = K / WG_SIZE;
};
}  // namespace qlinear_detail

template <typename T>
void qlinear_kernel_4096(const qlinear_kernel_args<T>& args, sycl::nd_item<1> item) {
  qlinear_detail::gemv_work_item<qlinear_detail::shape_4096>(args, item);
}
