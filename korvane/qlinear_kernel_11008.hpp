// GEMV kernel for 11008-wide rows: work-item l of group g multiplies input elements
// 86l .. 86l+85 with the 16 x 86 weights of features 16g .. 16g+15, a 2752-byte slice of the
// group's 352,256-byte block in binary16 (ten 256-byte block loads, then 128 and 64 bytes),
// and the group adds the 128 partial sums in the fixed order of qlinear_kernel_common.hpp.
// The input is read as exactly the 172 bytes an item uses (128 + 32 + 12), so the last
// work-item's read ends at the end of the row.
#pragma once
#include "qlinear_kernel_common.hpp"

namespace qlinear_detail {
struct shape_11008 {
  static constexpr int K = 11008;
  // The first 384 weights of the slice (768 bytes in binary16) and the first 64 inputs.
  static constexpr int weight_prefetch = 384;
  static constexpr int input_prefetch = 64;
};
}  // namespace qlinear_detail

template <typename T>
void qlinear_kernel_11008(const qlinear_kernel_args<T>& args, sycl::nd_item<1> item) {
  qlinear_detail::gemv_work_item<qlinear_detail::shape_11008>(args, item);
}
