// Element-wise binary16 arithmetic and conversions over lane arrays, as the
// ESIMD vectors use them. Two paths giving the same bits: F16C/AVX2 on 8-lane
// registers, and a portable lane-by-lane one. The F16C path also has the
// vectors' binary32 arithmetic.
#pragma once
#include <cstdint>
#include <cstring>

#include "sycl/half.hpp"

// The vector helpers are a few instructions each and sit on the kernels' innermost
// loops; forcing them inline keeps the lanes in registers instead of a call (and a
// vzeroupper) per operation once a loop is unrolled past the compiler's own limits.
#define HOSTXPU_INLINE __attribute__((always_inline)) inline

#if defined(__F16C__) && defined(__AVX__)
#include <immintrin.h>
#define HOSTXPU_HAVE_F16C_VECTORS 1
#else
#define HOSTXPU_HAVE_F16C_VECTORS 0
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {
namespace half_vector {

enum class op { add, sub, mul, div };

// Where both operands are NaN, every path gives the first one's, quieted, as
// the x86 instructions do with their operands in this order.
template <op O>
HOSTXPU_INLINE float apply_float(float a, float b) noexcept {
  if (a != a) return a + a;  // whatever b is
  if constexpr (O == op::add) return a + b;
  else if constexpr (O == op::sub) return a - b;
  else if constexpr (O == op::mul) return a * b;
  else return a / b;
}

namespace portable {

template <op O>
HOSTXPU_INLINE void binary(const half* a, const half* b, half* r, int n) noexcept {
  using namespace half_impl::portable;
  for (int i = 0; i < n; ++i)
    r[i] = half::from_bits(
        float_to_half_bits(apply_float<O>(half_bits_to_float(a[i].bits()), half_bits_to_float(b[i].bits()))));
}

// One operand a scalar, on the left (ScalarFirst) or on the right.
template <op O, bool ScalarFirst>
HOSTXPU_INLINE void binary_scalar(const half* a, half b, half* r, int n) noexcept {
  using namespace half_impl::portable;
  const float fb = half_bits_to_float(b.bits());
  for (int i = 0; i < n; ++i) {
    const float fa = half_bits_to_float(a[i].bits());
    r[i] = half::from_bits(float_to_half_bits(ScalarFirst ? apply_float<O>(fb, fa) : apply_float<O>(fa, fb)));
  }
}

HOSTXPU_INLINE void to_float(const half* a, float* r, int n) noexcept {
  for (int i = 0; i < n; ++i) r[i] = half_impl::portable::half_bits_to_float(a[i].bits());
}

HOSTXPU_INLINE void from_float(const float* a, half* r, int n) noexcept {
  for (int i = 0; i < n; ++i) r[i] = half::from_bits(half_impl::portable::float_to_half_bits(a[i]));
}

// The vectors' calls, with their lane count fixed at compile time.
template <op O, int N>
HOSTXPU_INLINE void binary(const half* a, const half* b, half* r) noexcept {
  binary<O>(a, b, r, N);
}
template <op O, bool ScalarFirst, int N>
HOSTXPU_INLINE void binary_scalar(const half* a, half b, half* r) noexcept {
  binary_scalar<O, ScalarFirst>(a, b, r, N);
}
template <int N>
HOSTXPU_INLINE void to_float(const half* a, float* r) noexcept {
  to_float(a, r, N);
}
template <int N>
HOSTXPU_INLINE void from_float(const float* a, half* r) noexcept {
  from_float(a, r, N);
}

}  // namespace portable

#if HOSTXPU_HAVE_F16C_VECTORS
namespace f16c {

constexpr int round_nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;

// The instructions return their first operand's NaN where both are NaN. GCC
// takes _mm256_add_ps and _mm256_mul_ps for commutative and may swap their
// operands, so these two are written out with the operands in place.
template <op O>
HOSTXPU_INLINE __m256 apply8(__m256 a, __m256 b) noexcept {
  __m256 r;
  if constexpr (O == op::add) {
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
  } else if constexpr (O == op::mul) {
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));
    return r;
  } else if constexpr (O == op::sub) {
    return _mm256_sub_ps(a, b);
  } else {
    return _mm256_div_ps(a, b);
  }
}

// Eight lanes in a binary32 register: binary16 ones widened on the way in and
// rounded on the way out, binary32 ones (the vectors of float) as they are.
HOSTXPU_INLINE __m256 load8(const half* p) noexcept {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
HOSTXPU_INLINE void store8(half* p, __m256 v) noexcept {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, round_nearest));
}
HOSTXPU_INLINE __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }
HOSTXPU_INLINE void store8(float* p, __m256 v) noexcept { _mm256_storeu_ps(p, v); }
HOSTXPU_INLINE __m256 broadcast8(half b) noexcept { return _mm256_set1_ps(_cvtsh_ss(b.bits())); }
HOSTXPU_INLINE __m256 broadcast8(float b) noexcept { return _mm256_set1_ps(b); }

// A tail of fewer than 8 lanes goes through a register-sized scratch copy.
template <typename Body>
HOSTXPU_INLINE void tail(int n, Body body) noexcept {
  if (n) body(n);
}

template <op O, typename L>
HOSTXPU_INLINE void binary(const L* a, const L* b, L* r, int n) noexcept {
  int i = 0;
  for (; i + 8 <= n; i += 8) store8(r + i, apply8<O>(load8(a + i), load8(b + i)));
  tail(n - i, [&](int rest) {
    L sa[8] = {}, sb[8] = {}, sr[8];
    std::memcpy(sa, a + i, rest * sizeof(L));
    std::memcpy(sb, b + i, rest * sizeof(L));
    store8(sr, apply8<O>(load8(sa), load8(sb)));
    std::memcpy(r + i, sr, rest * sizeof(L));
  });
}

// The scalar is widened once and broadcast as binary32.
template <op O, bool ScalarFirst, typename L>
HOSTXPU_INLINE void binary_scalar(const L* a, L b, L* r, int n) noexcept {
  const __m256 fb = broadcast8(b);
  const auto apply = [&fb](__m256 fa) { return ScalarFirst ? apply8<O>(fb, fa) : apply8<O>(fa, fb); };
  int i = 0;
  for (; i + 8 <= n; i += 8) store8(r + i, apply(load8(a + i)));
  tail(n - i, [&](int rest) {
    L sa[8] = {}, sr[8];
    std::memcpy(sa, a + i, rest * sizeof(L));
    store8(sr, apply(load8(sa)));
    std::memcpy(r + i, sr, rest * sizeof(L));
  });
}

// Lanes converted between binary16 and binary32, either way.
template <typename From, typename To>
HOSTXPU_INLINE void convert(const From* a, To* r, int n) noexcept {
  int i = 0;
  for (; i + 8 <= n; i += 8) store8(r + i, load8(a + i));
  tail(n - i, [&](int rest) {
    From sa[8] = {};
    To sr[8];
    std::memcpy(sa, a + i, rest * sizeof(From));
    store8(sr, load8(sa));
    std::memcpy(r + i, sr, rest * sizeof(To));
  });
}
HOSTXPU_INLINE void to_float(const half* a, float* r, int n) noexcept { convert(a, r, n); }
HOSTXPU_INLINE void from_float(const float* a, half* r, int n) noexcept { convert(a, r, n); }

// The same with the lane count fixed at compile time, as the vectors call
// them: whole registers are unrolled before the compiler decides which
// objects live in memory, so that a small vector's lanes stay in registers
// (with a count known only after inlining, an accumulator went through the
// stack at every step). A tail of fewer than 8 lanes takes the paths above.
template <op O, int N, typename L>
HOSTXPU_INLINE void binary(const L* a, const L* b, L* r) noexcept {
  constexpr int whole = N - N % 8;
#pragma GCC unroll 64
  for (int i = 0; i < whole; i += 8) store8(r + i, apply8<O>(load8(a + i), load8(b + i)));
  if constexpr (whole < N) binary<O>(a + whole, b + whole, r + whole, N - whole);
}

template <op O, bool ScalarFirst, int N, typename L>
HOSTXPU_INLINE void binary_scalar(const L* a, L b, L* r) noexcept {
  constexpr int whole = N - N % 8;
  const __m256 fb = broadcast8(b);
#pragma GCC unroll 64
  for (int i = 0; i < whole; i += 8)
    store8(r + i, ScalarFirst ? apply8<O>(fb, load8(a + i)) : apply8<O>(load8(a + i), fb));
  if constexpr (whole < N) binary_scalar<O, ScalarFirst>(a + whole, b, r + whole, N - whole);
}

template <int N, typename From, typename To>
HOSTXPU_INLINE void convert(const From* a, To* r) noexcept {
  constexpr int whole = N - N % 8;
#pragma GCC unroll 64
  for (int i = 0; i < whole; i += 8) store8(r + i, load8(a + i));
  if constexpr (whole < N) convert(a + whole, r + whole, N - whole);
}
template <int N>
HOSTXPU_INLINE void to_float(const half* a, float* r) noexcept {
  convert<N>(a, r);
}
template <int N>
HOSTXPU_INLINE void from_float(const float* a, half* r) noexcept {
  convert<N>(a, r);
}

}  // namespace f16c
#endif

// The path the vectors use.
#if HOSTXPU_HAVE_F16C_VECTORS
namespace active = f16c;
#else
namespace active = portable;
#endif

}  // namespace half_vector
}  // namespace detail
}  // namespace _V1
}  // namespace sycl
