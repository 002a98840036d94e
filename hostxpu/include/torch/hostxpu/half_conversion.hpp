// Conversions between half and single precision for the device's operator
// fallback, with the framework's own results: half to float exactly, float to
// half rounded to nearest, ties to even, every NaN becoming the quiet NaN of
// its sign. Large arrays are split over the framework's intra-op threads.
#pragma once
#include <ATen/core/Tensor.h>
#include <c10/util/Half.h>

#include <cstddef>

namespace hostxpu {
namespace detail {

void convert_half_to_float(const c10::Half* from, float* to, size_t count);
void convert_float_to_half(const float* from, c10::Half* to, size_t count);

// Converts `from` into `to`, one half and the other float, element by element
// over the memory they span, when both are dense with the same sizes and
// strides (then an element's place in memory is the same in both); false,
// having done nothing, otherwise.
bool convert_elements(const at::Tensor& from, const at::Tensor& to);

// The same conversions on the calling thread alone, for the short runs of a
// matrix product's tiles.
void widen_half(const c10::Half* from, float* to, size_t count);
void round_to_half(const float* from, c10::Half* to, size_t count);

}  // namespace detail
}  // namespace hostxpu
