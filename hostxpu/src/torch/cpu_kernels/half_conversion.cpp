#include "hostxpu/half_conversion.hpp"

#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>

#include <immintrin.h>

#include <cstdint>

namespace hostxpu {
namespace detail {
namespace {

// The grain of the split over threads: shorter arrays are converted by the
// calling thread alone.
constexpr size_t piece = 32 * 1024;
// Float copies from this size on are written past the caches: a layer's
// weights, which the matrix product then reads from memory anyway, and the
// conversion saves reading every line before writing it (measured: a multi-row
// half forward of a 4096 x 11008 layer about 10 % faster).
constexpr size_t stream_from_bytes = 16 << 20;

// Stores to `to` bypass the caches where `streaming` (for copies too large to
// stay in them: the lines need not be read before they are written).
template <bool streaming>
void to_float(const c10::Half* from, float* to, size_t count) {
  size_t i = 0;
  if (streaming)
    for (; i < count && reinterpret_cast<uintptr_t>(to + i) % 32 != 0; ++i) to[i] = static_cast<float>(from[i]);
  for (; i + 8 <= count; i += 8) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
    if (streaming)
      _mm256_stream_ps(to + i, f);
    else
      _mm256_storeu_ps(to + i, f);
  }
  if (streaming) _mm_sfence();
  for (; i < count; ++i) to[i] = static_cast<float>(from[i]);
}

void to_half(const float* from, c10::Half* to, size_t count) {
  // The instruction keeps a NaN's sign and leading payload bits; the framework
  // gives the quiet NaN of the sign.
  const __m128i magnitude = _mm_set1_epi16(0x7FFF);
  const __m128i infinity = _mm_set1_epi16(0x7C00);
  const __m128i quiet_nan = _mm_set1_epi16(0x7E00);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(from + i), _MM_FROUND_TO_NEAREST_INT);
    const __m128i nan = _mm_cmpgt_epi16(_mm_and_si128(h, magnitude), infinity);
    h = _mm_blendv_epi8(h, _mm_or_si128(_mm_andnot_si128(magnitude, h), quiet_nan), nan);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), h);
  }
  for (; i < count; ++i) to[i] = static_cast<c10::Half>(from[i]);
}

// On the framework's own intra-op threads, which run the operator before and
// after the conversion and, through the OpenMP build of the BLAS library, its
// matrix products too: threads of another pool would find those spinning on
// the cores for a while after each parallel region, and a piece held by a
// thread that cannot get a core holds up the whole conversion.
template <typename From, typename To>
void convert(void (*convert_range)(const From*, To*, size_t), const From* from, To* to, size_t count) {
  at::parallel_for(0, int64_t(count), int64_t(piece), [&](int64_t begin, int64_t end) {
    convert_range(from + begin, to + begin, size_t(end - begin));
  });
}

}  // namespace

void convert_half_to_float(const c10::Half* from, float* to, size_t count) {
  if (count * sizeof(float) >= stream_from_bytes)
    convert(&to_float<true>, from, to, count);
  else
    convert(&to_float<false>, from, to, count);
}
void convert_float_to_half(const float* from, c10::Half* to, size_t count) { convert(&to_half, from, to, count); }

void widen_half(const c10::Half* from, float* to, size_t count) { to_float<false>(from, to, count); }
void round_to_half(const float* from, c10::Half* to, size_t count) { to_half(from, to, count); }

bool convert_elements(const at::Tensor& from, const at::Tensor& to) {
  if (!from.is_non_overlapping_and_dense() || from.sizes() != to.sizes() || from.strides() != to.strides() ||
      from.is_neg() || to.is_neg())
    return false;
  const size_t count = static_cast<size_t>(from.numel());
  if (from.scalar_type() == at::kHalf && to.scalar_type() == at::kFloat)
    convert_half_to_float(from.data_ptr<c10::Half>(), to.data_ptr<float>(), count);
  else if (from.scalar_type() == at::kFloat && to.scalar_type() == at::kHalf)
    convert_float_to_half(from.data_ptr<float>(), to.data_ptr<c10::Half>(), count);
  else
    return false;
  return true;
}

}  // namespace detail
}  // namespace hostxpu
