// binary16: conversions and arithmetic against an exact reference built from
// the values of the 65,536 patterns, and the vector path against the portable one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "sycl/detail/half_vector.hpp"
#include "sycl/half.hpp"

namespace {

using sycl::half;
namespace portable = sycl::detail::half_impl::portable;
namespace hv = sycl::detail::half_vector;

// The value a pattern stands for, computed without the implementation.
double value_of(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (e == 31) return m ? std::nan("") : sign * INFINITY;
  if (e == 0) return sign * std::ldexp(m, -24);
  return sign * std::ldexp(1024 + m, e - 25);
}

bool is_nan_bits(uint16_t h) { return (h & 0x7C00) == 0x7C00 && (h & 0x3FF); }

// Nearest binary16 of x (not NaN), ties to the even pattern, by search over
// the finite positive patterns, which are ordered like their values.
uint16_t reference_round(double x) {
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(x);
  if (a >= 65520.0) return sign | 0x7C00;
  uint16_t lo = 0, hi = 0x7BFF;  // largest p with value_of(p) <= a
  while (lo < hi) {
    const uint16_t mid = uint16_t((lo + hi + 1) / 2);
    if (value_of(mid) <= a) lo = mid;
    else hi = uint16_t(mid - 1);
  }
  if (lo == 0x7BFF) return sign | lo;
  const double below = a - value_of(lo), above = value_of(uint16_t(lo + 1)) - a;
  if (below < above || (below == above && !(lo & 1))) return sign | lo;
  return sign | uint16_t(lo + 1);
}

uint32_t float_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  return x;
}

// All conversions from a float must agree: the type, the portable code and
// the vector path.
void expect_float_converts_to(float f, uint16_t expected) {
  SCOPED_TRACE(::testing::Message() << std::hexfloat << f);
  EXPECT_EQ(half(f).bits(), expected);
  EXPECT_EQ(portable::float_to_half_bits(f), expected);
  half vec;
  hv::active::from_float(&f, &vec, 1);
  EXPECT_EQ(vec.bits(), expected);
}

TEST(HalfConversion, EveryPatternRoundTripsThroughFloat) {
  for (uint32_t h = 0; h < 65536; ++h) {
    const half x = half::from_bits(uint16_t(h));
    const float f = x;
    SCOPED_TRACE(::testing::Message() << "pattern 0x" << std::hex << h);
    if (is_nan_bits(uint16_t(h))) {
      ASSERT_TRUE(std::isnan(f));
      ASSERT_EQ(std::signbit(f), bool(h & 0x8000));
      ASSERT_EQ(half(f).bits(), h | 0x200u);  // payload kept, quieted
    } else {
      ASSERT_EQ(double(f), value_of(uint16_t(h)));
      ASSERT_EQ(half(f).bits(), h);
      ASSERT_EQ(half(double(f)).bits(), h);
    }
    ASSERT_EQ(float_bits(portable::half_bits_to_float(uint16_t(h))), float_bits(f));
  }
}

// Around the midpoint of every pair of neighbouring patterns, including the
// subnormals and the step from 65504 to infinity at 65520.
TEST(HalfConversion, RoundsToNearestEvenAtEveryBoundary) {
  for (uint16_t sign : {uint16_t(0), uint16_t(0x8000)}) {
    for (uint16_t p = 0; p <= 0x7BFF; ++p) {
      const uint16_t lower = sign | p, upper = sign | uint16_t(p + 1);  // 0x7C00 is infinity
      const double lo = value_of(p), hi = p == 0x7BFF ? 65536.0 : value_of(uint16_t(p + 1));
      const double mid = (lo + hi) / 2;  // exact: 12 significant bits
      const uint16_t tie = (p & 1) ? upper : lower;
      const double s = sign ? -1.0 : 1.0;

      const float fmid = float(s * mid);
      expect_float_converts_to(fmid, tie);
      expect_float_converts_to(std::nextafter(fmid, 0.0f), lower);
      expect_float_converts_to(std::nextafter(fmid, float(s * INFINITY)), upper);

      // Doubles round directly: just off a tie they must not see the tie that
      // a detour through float would make of them.
      EXPECT_EQ(half(s * mid).bits(), tie);
      EXPECT_EQ(half(std::nextafter(s * mid, 0.0)).bits(), lower);
      EXPECT_EQ(half(std::nextafter(s * mid, s * INFINITY)).bits(), upper);
    }
  }
  expect_float_converts_to(0x1p-25f, 0x0000);  // a tie between 0 and the smallest subnormal
  expect_float_converts_to(-0x1p-26f, 0x8000);
  expect_float_converts_to(1e30f, 0x7C00);
  expect_float_converts_to(-INFINITY, 0xFC00);
}

TEST(HalfConversion, RandomOperandsMatchReference) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Exponents from far below the subnormals to beyond the largest half.
    const uint64_t r = rng();
    const int exponent = int(r % 48) - 30;
    const double d = std::ldexp(1.0 + double(r >> 12) * 0x1p-52, exponent) * ((r & 0x800) ? -1 : 1);
    const float f = float(d);
    ASSERT_EQ(half(d).bits(), reference_round(d)) << std::hexfloat << d;
    ASSERT_EQ(half(f).bits(), reference_round(f)) << std::hexfloat << f;
  }
  // Random float bit patterns, NaNs included: the portable code is the F16C
  // instruction's twin.
  for (int i = 0; i < 1 << 20; ++i) {
    const uint32_t x = uint32_t(rng());
    float f;
    std::memcpy(&f, &x, 4);
    half vec;
    hv::active::from_float(&f, &vec, 1);
    ASSERT_EQ(portable::float_to_half_bits(f), vec.bits()) << std::hex << x;
    ASSERT_EQ(half(f).bits(), vec.bits()) << std::hex << x;
  }
}

enum class op { add, sub, mul, div };

std::ostream& operator<<(std::ostream& os, op o) {
  static const char* const names[] = {"add", "sub", "mul", "div"};
  return os << names[int(o)];
}

double exact(op o, double a, double b) {
  switch (o) {
    case op::add: return a + b;  // exact in double for two halves
    case op::sub: return a - b;
    case op::mul: return a * b;
    case op::div: return a / b;  // double rounds once; 53 >= 2*11+2 bits makes it safe
  }
  return 0;
}

half apply(op o, half a, half b) {
  switch (o) {
    case op::add: return a + b;
    case op::sub: return a - b;
    case op::mul: return a * b;
    case op::div: return a / b;
  }
  return a;
}

// The vectors' own calls take a lane count fixed at compile time: blocks of
// 61 lanes, seven registers and a tail, and the rest with a count given at run time.
constexpr int FIXED_BLOCK = 61;

template <hv::op O>
void run_paths(const std::vector<half>& a, const std::vector<half>& b, std::vector<half>& portable_out,
               std::vector<half>& vector_out, std::vector<half>& fixed_out) {
  const int n = int(a.size());
  hv::portable::binary<O>(a.data(), b.data(), portable_out.data(), n);
  hv::active::binary<O>(a.data(), b.data(), vector_out.data(), n);
  int i = 0;
  for (; i + FIXED_BLOCK <= n; i += FIXED_BLOCK) hv::active::binary<O, FIXED_BLOCK>(&a[i], &b[i], &fixed_out[i]);
  hv::active::binary<O>(&a[i], &b[i], &fixed_out[i], n - i);
}

void run_paths(op o, const std::vector<half>& a, const std::vector<half>& b, std::vector<half>& p,
               std::vector<half>& v, std::vector<half>& f) {
  switch (o) {
    case op::add: return run_paths<hv::op::add>(a, b, p, v, f);
    case op::sub: return run_paths<hv::op::sub>(a, b, p, v, f);
    case op::mul: return run_paths<hv::op::mul>(a, b, p, v, f);
    case op::div: return run_paths<hv::op::div>(a, b, p, v, f);
  }
}

// Operands: every pair of special values, then random patterns, half of them
// with small exponents so that results fall into the subnormals.
void operands(std::vector<half>& a, std::vector<half>& b) {
  const uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x07FF, 0x0C00, 0x0F00,
                              0x1400, 0x3BFF, 0x3C00, 0xBC00, 0x3C01, 0x4000, 0x5BFF, 0x7BFF, 0xFBFF,
                              0x7C00, 0xFC00, 0x7E00, 0x7C01, 0xFE3F};
  for (uint16_t x : special)
    for (uint16_t y : special) {
      a.push_back(half::from_bits(x));
      b.push_back(half::from_bits(y));
    }
  std::mt19937 rng(11);
  for (int i = 0; i < 400000; ++i) {
    uint16_t x = uint16_t(rng()), y = uint16_t(rng());
    if (i & 1) {
      x &= 0x9FFF;  // exponents up to 2^-9: products and sums near the subnormals
      y &= 0xBFFF;
    }
    a.push_back(half::from_bits(x));
    b.push_back(half::from_bits(y));
  }
  // An odd length leaves a tail shorter than a register.
  a.push_back(half::from_bits(0x3555));
  b.push_back(half::from_bits(0x3AAA));
}

class HalfArithmetic : public ::testing::TestWithParam<op> {};

// With one NaN operand the result is that NaN, quieted. With two, where IEEE 754
// leaves the choice open (and a compiler's operand order would make it), every
// path gives the first operand's.

TEST_P(HalfArithmetic, EveryPathGivesTheCorrectlyRoundedResult) {
  std::vector<half> a, b;
  operands(a, b);
  std::vector<half> by_portable(a.size()), by_vector(a.size()), by_fixed(a.size());
  run_paths(GetParam(), a, b, by_portable, by_vector, by_fixed);
  for (size_t i = 0; i < a.size(); ++i) {
    const uint16_t x = a[i].bits(), y = b[i].bits();
    const uint16_t scalar = apply(GetParam(), a[i], b[i]).bits();
    SCOPED_TRACE(::testing::Message() << std::hex << "operands 0x" << x << ", 0x" << y);
    if (is_nan_bits(x) || is_nan_bits(y)) {
      for (uint16_t r : {scalar, by_portable[i].bits(), by_vector[i].bits(), by_fixed[i].bits()})
        ASSERT_EQ(r, (is_nan_bits(x) ? x : y) | 0x200);
      continue;
    }
    ASSERT_EQ(by_portable[i].bits(), by_vector[i].bits());
    ASSERT_EQ(by_fixed[i].bits(), by_vector[i].bits());
    ASSERT_EQ(scalar, by_vector[i].bits());
    const double want = exact(GetParam(), value_of(x), value_of(y));
    if (std::isnan(want)) ASSERT_TRUE(is_nan_bits(scalar));  // inf - inf, 0 * inf, 0 / 0
    else ASSERT_EQ(scalar, reference_round(want));
  }
}

std::string op_name(const ::testing::TestParamInfo<op>& info) {
  static const char* const names[] = {"Add", "Sub", "Mul", "Div"};
  return names[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Ops, HalfArithmetic, ::testing::Values(op::add, op::sub, op::mul, op::div), op_name);

// A scalar operand on either side: the vector path widens it once. A NaN
// operand comes out as the scalar operator gives it; a NaN that an invalid
// operation makes (inf - inf, 0 * inf) only needs to be one.
template <hv::op O, bool ScalarFirst>
void check_scalar_operand(op o, const std::vector<half>& a, const std::vector<half>& b) {
  constexpr int block = FIXED_BLOCK;  // not a whole number of registers
  half by_vector[block], by_portable[block], by_fixed[block];
  for (size_t start = 0; start + block <= a.size(); start += block) {
    const half s = b[start];
    hv::active::binary_scalar<O, ScalarFirst>(&a[start], s, by_vector, block);
    hv::active::binary_scalar<O, ScalarFirst, block>(&a[start], s, by_fixed);
    hv::portable::binary_scalar<O, ScalarFirst>(&a[start], s, by_portable, block);
    for (int i = 0; i < block; ++i) {
      const half x = ScalarFirst ? s : a[start + i], y = ScalarFirst ? a[start + i] : s;
      const uint16_t want = apply(o, x, y).bits();
      SCOPED_TRACE(::testing::Message() << std::hex << x.bits() << ", " << y.bits());
      if (is_nan_bits(want) && !is_nan_bits(x.bits()) && !is_nan_bits(y.bits())) {
        for (const half* path : {by_vector, by_fixed, by_portable}) ASSERT_TRUE(is_nan_bits(path[i].bits()));
      } else {
        for (const half* path : {by_vector, by_fixed, by_portable}) ASSERT_EQ(path[i].bits(), want);
      }
    }
  }
}

template <hv::op O>
void check_scalar_operands(op o, const std::vector<half>& a, const std::vector<half>& b) {
  check_scalar_operand<O, false>(o, a, b);
  check_scalar_operand<O, true>(o, a, b);
}

TEST_P(HalfArithmetic, ScalarOperandGivesTheSameResultAsTheScalarOperator) {
  std::vector<half> a, b;
  operands(a, b);
  switch (GetParam()) {
    case op::add: return check_scalar_operands<hv::op::add>(op::add, a, b);
    case op::sub: return check_scalar_operands<hv::op::sub>(op::sub, a, b);
    case op::mul: return check_scalar_operands<hv::op::mul>(op::mul, a, b);
    case op::div: return check_scalar_operands<hv::op::div>(op::div, a, b);
  }
}

TEST(HalfArithmetic, TinyProductsRoundToNearestInsteadOfTruncating) {
  // 2^-12 * 1.75 * 2^-12 = 1.75 * 2^-24: nearest is 2^-23.
  EXPECT_EQ((half::from_bits(0x0C00) * half::from_bits(0x0F00)).bits(), 0x0002);
  // A NaN result keeps a quiet NaN pattern of the operand's sign.
  EXPECT_EQ((half::from_bits(0xFE00) + half(1.0f)).bits(), 0xFE00);
}

TEST(HalfVector, WideningAndNarrowingPathsAgree) {
  std::mt19937 rng(5);
  for (int n : {1, 7, 8, 16, 61}) {
    std::vector<half> h(n), back_vec(n), back_port(n);
    std::vector<float> f_vec(n), f_port(n);
    for (half& x : h) x = half::from_bits(uint16_t(rng()));
    hv::active::to_float(h.data(), f_vec.data(), n);
    hv::portable::to_float(h.data(), f_port.data(), n);
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(float_bits(f_vec[i]), float_bits(f_port[i]));
      f_vec[i] *= 1.0f + 0x1p-12f;  // something to round
    }
    hv::active::from_float(f_vec.data(), back_vec.data(), n);
    hv::portable::from_float(f_vec.data(), back_port.data(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(back_vec[i].bits(), back_port[i].bits());
  }
}

}  // namespace
