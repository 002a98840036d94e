// sycl::half: IEEE binary16 storage. Every operation widens its operands
// exactly to binary32, computes there and rounds once to nearest even, which
// for + - * / equals the correctly rounded binary16 result (binary32 has more
// than 2p+2 significand bits). Conversions from float and double round to
// nearest even directly, subnormals included.
#pragma once
#include <cstdint>
#include <cstring>
#include <ostream>
#include <type_traits>

#if defined(__F16C__)
#include <immintrin.h>
#endif

namespace sycl {
inline namespace _V1 {
namespace detail {
namespace half_impl {

// Portable conversions, bit for bit equal to the F16C instructions: a NaN keeps
// its sign and the top payload bits and is quieted.
namespace portable {

// value >> shift, rounded to nearest with ties to even on the bits shifted out.
template <typename U>
constexpr U shift_rounded(U value, unsigned shift) noexcept {
  const U kept = value >> shift, rest = value & ((U(1) << shift) - 1u), halfway = U(1) << (shift - 1u);
  return kept + (rest > halfway || (rest == halfway && (kept & 1u)));
}

inline uint16_t float_to_half_bits(float value) noexcept {
  uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  const uint16_t sign = uint16_t((x >> 16) & 0x8000u);
  const uint32_t ax = x & 0x7FFFFFFFu;
  if (ax >= 0x7F800000u)  // infinity or NaN
    return ax == 0x7F800000u ? uint16_t(sign | 0x7C00u)
                             : uint16_t(sign | 0x7E00u | ((ax >> 13) & 0x3FFu));
  if (ax >= 0x477FF000u) return uint16_t(sign | 0x7C00u);  // 65520 and up round to infinity
  if (ax >= 0x38800000u)  // normal half, 2^-14 and up: rebias; a carry into the exponent is right
    return uint16_t(sign | shift_rounded(ax - (112u << 23), 13));
  if (ax < 0x33000000u) return sign;  // below 2^-25: zero (2^-25 itself ties to even zero)
  // Subnormal half: units of 2^-24.
  const uint32_t m = (ax & 0x7FFFFFu) | 0x800000u;
  return uint16_t(sign | shift_rounded(m, 126u - (ax >> 23)));  // a shift of 14 .. 24
}

inline uint16_t double_to_half_bits(double value) noexcept {
  uint64_t x;
  std::memcpy(&x, &value, sizeof x);
  const uint16_t sign = uint16_t((x >> 48) & 0x8000u);
  const uint64_t ax = x & 0x7FFFFFFFFFFFFFFFull;
  if (ax >= 0x7FF0000000000000ull)
    return ax == 0x7FF0000000000000ull ? uint16_t(sign | 0x7C00u)
                                       : uint16_t(sign | 0x7E00u | ((ax >> 42) & 0x3FFu));
  if (ax >= 0x40EFFE0000000000ull) return uint16_t(sign | 0x7C00u);  // 65520 and up
  if (ax >= 0x3F10000000000000ull)                                    // 2^-14 and up
    return uint16_t(sign | shift_rounded(ax - (1008ull << 52), 42));
  if (ax < 0x3E60000000000000ull) return sign;  // below 2^-25
  const uint64_t m = (ax & 0xFFFFFFFFFFFFFull) | (1ull << 52);
  return uint16_t(sign | shift_rounded(m, unsigned(1051u - (ax >> 52))));  // a shift of 43 .. 53
}

inline float half_bits_to_float(uint16_t h) noexcept {
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t x;
  if (exponent == 0x1Fu) {
    x = sign | 0x7F800000u | (mantissa << 13);
    if (mantissa) x |= 0x400000u;  // quieted, as the hardware does
  } else if (exponent != 0) {
    x = sign | ((exponent + 112u) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    x = sign;
  } else {  // subnormal: normalise
    uint32_t e = 113u;
    while (!(mantissa & 0x400u)) {
      mantissa <<= 1;
      --e;
    }
    x = sign | (e << 23) | ((mantissa & 0x3FFu) << 13);
  }
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}

}  // namespace portable

// The conversions the type uses: F16C where the compiler targets it.
inline uint16_t float_to_half_bits(float value) noexcept {
#if defined(__F16C__)
  return uint16_t(_cvtss_sh(value, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
#else
  return portable::float_to_half_bits(value);
#endif
}

inline float half_bits_to_float(uint16_t h) noexcept {
#if defined(__F16C__)
  return _cvtsh_ss(h);
#else
  return portable::half_bits_to_float(h);
#endif
}

class half {
 public:
  half() = default;
  half(float value) noexcept : bits_(float_to_half_bits(value)) {}
  half(double value) noexcept : bits_(portable::double_to_half_bits(value)) {}
  // Integers above 2^24 overflow binary16 either way, so going through double is exact.
  template <typename I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  half(I value) noexcept : bits_(portable::double_to_half_bits(double(value))) {}

  static half from_bits(uint16_t bits) noexcept {
    half h;
    h.bits_ = bits;
    return h;
  }
  uint16_t bits() const noexcept { return bits_; }

  operator float() const noexcept { return half_bits_to_float(bits_); }

  half operator-() const noexcept { return from_bits(uint16_t(bits_ ^ 0x8000u)); }
  half operator+() const noexcept { return *this; }

  half& operator+=(half other) noexcept;
  half& operator-=(half other) noexcept;
  half& operator*=(half other) noexcept;
  half& operator/=(half other) noexcept;

 private:
  uint16_t bits_;
};

static_assert(sizeof(half) == 2 && std::is_trivially_copyable_v<half>);

// Where both operands are NaN the result is the first one's, quieted, as in the
// vector paths (sycl/detail/half_vector.hpp): the compiler may swap the operands
// of a commutative float operation, and with them that choice.
inline half operator+(half a, half b) noexcept {
  const float fa = a;
  return half(fa != fa ? fa + fa : fa + float(b));
}
inline half operator-(half a, half b) noexcept { return half(float(a) - float(b)); }
inline half operator*(half a, half b) noexcept {
  const float fa = a;
  return half(fa != fa ? fa + fa : fa * float(b));
}
inline half operator/(half a, half b) noexcept { return half(float(a) / float(b)); }

inline half& half::operator+=(half other) noexcept { return *this = *this + other; }
inline half& half::operator-=(half other) noexcept { return *this = *this - other; }
inline half& half::operator*=(half other) noexcept { return *this = *this * other; }
inline half& half::operator/=(half other) noexcept { return *this = *this / other; }

inline bool operator==(half a, half b) noexcept { return float(a) == float(b); }
inline bool operator!=(half a, half b) noexcept { return float(a) != float(b); }
inline bool operator<(half a, half b) noexcept { return float(a) < float(b); }
inline bool operator<=(half a, half b) noexcept { return float(a) <= float(b); }
inline bool operator>(half a, half b) noexcept { return float(a) > float(b); }
inline bool operator>=(half a, half b) noexcept { return float(a) >= float(b); }

// Mixed operands: an integer operand gives a half result; a float or double
// operand promotes the half, as in SYCL.
template <typename U>
using mixed_result_t =
    std::conditional_t<std::is_integral_v<U>, half, std::conditional_t<std::is_same_v<U, double>, double, float>>;
template <typename U>
using if_arithmetic_t = std::enable_if_t<std::is_arithmetic_v<U>, int>;

#define HOSTXPU_HALF_MIXED_OP(op)                                                     \
  template <typename U, if_arithmetic_t<U> = 0>                                      \
  inline mixed_result_t<U> operator op(half a, U b) noexcept {                       \
    using R = mixed_result_t<U>;                                                     \
    if constexpr (std::is_integral_v<U>) return a op half(b);                        \
    else return R(a) op R(b);                                                        \
  }                                                                                  \
  template <typename U, if_arithmetic_t<U> = 0>                                      \
  inline mixed_result_t<U> operator op(U a, half b) noexcept {                       \
    using R = mixed_result_t<U>;                                                     \
    if constexpr (std::is_integral_v<U>) return half(a) op b;                        \
    else return R(a) op R(b);                                                        \
  }
HOSTXPU_HALF_MIXED_OP(+)
HOSTXPU_HALF_MIXED_OP(-)
HOSTXPU_HALF_MIXED_OP(*)
HOSTXPU_HALF_MIXED_OP(/)
#undef HOSTXPU_HALF_MIXED_OP

#define HOSTXPU_HALF_MIXED_CMP(op)                                                                 \
  template <typename U, if_arithmetic_t<U> = 0>                                                   \
  inline bool operator op(half a, U b) noexcept { return double(float(a)) op double(b); }         \
  template <typename U, if_arithmetic_t<U> = 0>                                                   \
  inline bool operator op(U a, half b) noexcept { return double(a) op double(float(b)); }
HOSTXPU_HALF_MIXED_CMP(==)
HOSTXPU_HALF_MIXED_CMP(!=)
HOSTXPU_HALF_MIXED_CMP(<)
HOSTXPU_HALF_MIXED_CMP(<=)
HOSTXPU_HALF_MIXED_CMP(>)
HOSTXPU_HALF_MIXED_CMP(>=)
#undef HOSTXPU_HALF_MIXED_CMP

inline std::ostream& operator<<(std::ostream& os, half h) { return os << float(h); }

}  // namespace half_impl
}  // namespace detail

using half = detail::half_impl::half;

}  // namespace _V1
}  // namespace sycl
