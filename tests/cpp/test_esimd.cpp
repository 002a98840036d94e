// The ESIMD subset: region views, element-wise binary16 arithmetic, block
// loads and stores with their alignment rule, prefetches, shared local memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "tests/cpp/run_kernel.hpp"

namespace {

using sycl::half;
using namespace sycl::ext::intel::esimd;
namespace xesimd = sycl::ext::intel::experimental::esimd;

// Copies the lanes out so that one EXPECT_EQ compares and prints them all. A view doesn't match
// the simd parameter in template deduction, which is why callers convert views to simd first.
template <typename T, int N>
std::vector<T> lanes_of(const simd<T, N>& v) {
  return std::vector<T>(v.data(), v.data() + N);
}

TEST(EsimdViews, SelectReadsAndWritesExactlyItsLanes) {
  simd<uint32_t, 16> v;
  for (int i = 0; i < 16; ++i) v[i] = uint32_t(i);
  auto every_third = v.select<4, 3>(2);  // lanes 2, 5, 8, 11
  EXPECT_EQ(lanes_of(simd<uint32_t, 4>(every_third)), (std::vector<uint32_t>{2, 5, 8, 11}));

  // Offsets and strides compose: lanes 1 and 3 of the view are lanes 2 + 3 * 1 = 5 and 2 + 3 * 3 =
  // 11 of v. The += that follows goes through the same view, so these two end at 1100 while lanes
  // 2 and 8 become 1002 and 1008.
  every_third.select<2, 2>(1) = simd<uint32_t, 2>(100);  // lanes 5 and 11
  every_third += 1000u;
  v.select<2, 1>(14) = v.select<2, 1>(0);  // view to view
  v.select<2, 1>(12) = 7u;
  std::vector<uint32_t> want = {0, 1, 1002, 3, 4, 1100, 6, 7, 1008, 9, 10, 1100, 7, 7, 0, 1};
  EXPECT_EQ(lanes_of(v), want);

  const simd<uint32_t, 16> frozen = v;
  // Lanes 3 and 3 + 8 = 11, read through a const vector.
  EXPECT_EQ(lanes_of(simd<uint32_t, 2>(frozen.select<2, 8>(3))), (std::vector<uint32_t>{3, 1100}));
}

TEST(EsimdViews, BitCastViewSharesTheBytes) {
  simd<uint32_t, 4> words;
  words[0] = 0x3C004000u;  // little endian: half lanes 2.0, then 1.0
  auto halves = words.bit_cast_view<half>();
  static_assert(decltype(halves)::length == 8);
  EXPECT_EQ(halves[0].bits(), 0x4000);
  EXPECT_EQ(halves[1].bits(), 0x3C00);

  // Half lanes 2 and 3 are the two halves of word 1, and 0.5 is 0x3800 in binary16.
  halves.select<2, 1>(2) = simd<half, 2>(half(0.5f));
  EXPECT_EQ(words[1], 0x38003800u);

  // A region of a region, reinterpreted, and written back as whole words.
  simd<uint32_t, 2> pair = words.select<4, 1>(0).bit_cast_view<half>().select<4, 1>(2).bit_cast_view<uint32_t>();
  // Half lanes 2 to 5 are words 1 and 2. Word 2 has not been written yet, so the expected 0 is
  // what default construction left there.
  EXPECT_EQ(lanes_of(pair), (std::vector<uint32_t>{0x38003800u, 0}));
  // The 64-bit lane 1 covers words 2 and 3, with its low half in word 2.
  words.bit_cast_view<uint64_t>().select<1, 1>(1) = simd<uint64_t, 1>(0x1122334455667788ull);
  EXPECT_EQ(words[2], 0x55667788u);
  EXPECT_EQ(words[3], 0x11223344u);
}

// Checks each operator against float arithmetic rounded to half. Float's 24 significant bits are
// enough (2 * 11 + 2) for that second rounding to give the correctly rounded half result.
// Comparing bits also tells -0 from +0.
template <int N>
void check_half_lanes(uint32_t seed) {
  std::mt19937 rng(seed);
  simd<half, N> a, b;
  for (int i = 0; i < N; ++i) {
    // The mask clears the top exponent bit and keeps the sign, so magnitudes stay below 2,
    // subnormals and zeros included, and no result can overflow.
    a[i] = half::from_bits(uint16_t(rng() & 0xBFFF));  // finite, mixed sign
    b[i] = half::from_bits(uint16_t(rng() & 0xBFFF));
  }
  const half s = half(-1.5f);
  // A failed ASSERT leaves only this lambda, so the operators after it are still checked.
  const auto per_lane = [&](const simd<half, N>& got, auto expected) {
    for (int i = 0; i < N; ++i) ASSERT_EQ(got[i].bits(), half(expected(i)).bits()) << "lane " << i;
  };
  per_lane(a + b, [&](int i) { return float(a[i]) + float(b[i]); });
  per_lane(a - b, [&](int i) { return float(a[i]) - float(b[i]); });
  per_lane(a * b, [&](int i) { return float(a[i]) * float(b[i]); });
  per_lane(s - a, [&](int i) { return float(s) - float(a[i]); });
  per_lane(a - s, [&](int i) { return float(a[i]) - float(s); });
  per_lane(s * a, [&](int i) { return float(s) * float(a[i]); });
  simd<half, N> acc = a;
  acc += a * b;  // multiply and add rounded separately
  // The product is rounded to half before the addition; a fused multiply-add would differ in some
  // lanes.
  per_lane(acc, [&](int i) { return float(a[i]) + float(half(float(a[i]) * float(b[i]))); });
  // An odd N such as 13 has no half-length vector, so this part is compiled for even N only.
  if constexpr (N % 2 == 0) {
    const simd<half, N / 2> odd_even = a.template select<N / 2, 2>(1) * b.template select<N / 2, 2>(0);
    for (int i = 0; i < N / 2; ++i)
      ASSERT_EQ(odd_even[i].bits(), half(float(a[2 * i + 1]) * float(b[2 * i])).bits());
  }
}

TEST(EsimdArithmetic, HalfVectorsRoundEveryLaneOnce) {
  check_half_lanes<16>(1);
  check_half_lanes<32>(2);
  check_half_lanes<1024>(3);
  check_half_lanes<13>(4);  // a tail shorter than a register
}

TEST(EsimdArithmetic, ConversionsRoundToNearestEven) {
  simd<float, 16> f;
  simd<double, 16> d;
  for (int i = 0; i < 16; ++i) {
    // Half keeps 10 fraction bits, so odd i from 7 up are exact ties: i = 7 lies at 3.5 steps
    // above 1 and goes up to 4, i = 9 at 4.5 goes down to 4. Below i = 6 the results are
    // subnormal.
    f[i] = std::ldexp(1.0f + float(i) * 0x1p-11f, i - 20);                   // ties among them
    // Float cannot hold the 2^-40 part. Going through it would turn the value into an exact tie,
    // and an odd i from 7 up would round down instead of up.
    d[i] = std::ldexp(1.0 + 0x1p-11 + 0x1p-40 * (i % 2 ? 1 : -1), i - 20);  // just off a tie
  }
  const simd<half, 16> from_f = f, from_d = d;
  const simd<float, 16> back = from_f;
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(from_f[i].bits(), half(f[i]).bits());
    EXPECT_EQ(from_d[i].bits(), half(d[i]).bits());
    EXPECT_EQ(back[i], float(from_f[i]));
  }
  // Through a view, with the element type changing on the way.
  const simd<float, 8> evens = from_f.select<8, 2>(0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(evens[i], float(from_f[2 * i]));
}

// Loads from and stores to the middle of padded buffers, so that a move that is shifted or too
// long shows up.
template <typename T, int NElts>
void check_block_moves() {
  constexpr int pad = 4;
  std::vector<T> memory(NElts + 2 * pad), out(NElts + 2 * pad, T(0xAA));
  // No element equals the filler 0xAA = 170, since 169 is not a multiple of 3; an element the
  // store missed therefore can't pass for a stored one.
  for (size_t i = 0; i < memory.size(); ++i) memory[i] = T(i * 3 + 1);
  const simd<T, NElts> got =
      xesimd::lsc_block_load<T, NElts, xesimd::lsc_data_size::default_size, xesimd::cache_hint::cached,
                             xesimd::cache_hint::cached>(memory.data() + pad);
  for (int i = 0; i < NElts; ++i) ASSERT_EQ(got[i], memory[pad + i]);
  xesimd::lsc_block_store<T, NElts, xesimd::lsc_data_size::default_size, xesimd::cache_hint::write_back,
                          xesimd::cache_hint::write_back>(out.data() + pad, got);
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], (i >= pad && i < pad + NElts) ? memory[i] : T(0xAA)) << "element " << i;
}

TEST(EsimdMemory, BlockLoadsAndStoresMoveExactlyTheirElements) {
  check_block_moves<uint32_t, 1>();
  check_block_moves<uint32_t, 3>();
  check_block_moves<uint32_t, 16>();
  check_block_moves<uint32_t, 64>();
  check_block_moves<float, 8>();
  check_block_moves<uint64_t, 32>();
}

TEST(EsimdMemory, EightByteElementsNeedOnlyFourByteAlignment) {
  alignas(8) uint32_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto* p = reinterpret_cast<const uint64_t*>(words + 1);  // 4 mod 8
  const simd<uint64_t, 2> got = lsc_block_load<uint64_t, 2>(p);
  // The load starts at words[1], so 2 is the low half and 3 the high half.
  EXPECT_EQ(got[0], (uint64_t(3) << 32) | 2);
}

// Functions, because the comma between template arguments would split the arguments of
// EXPECT_DEATH.
void load16(const uint32_t* p) { lsc_block_load<uint32_t, 16>(p); }
void store8(uint32_t* p) { lsc_block_store<uint32_t, 8>(p, simd<uint32_t, 8>(1u)); }

TEST(EsimdMemoryDeathTest, MisalignedBlockAccessAborts) {
  // This style runs the test afresh in a new process, rather than continuing in a fork of one that
  // may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  alignas(16) unsigned char bytes[64] = {};
  for (int misalignment : {1, 2, 3}) {
    auto* p = reinterpret_cast<uint32_t*>(bytes + misalignment);
    EXPECT_DEATH(load16(p), "lsc_block_load: Address Alignment Error!!");
    EXPECT_DEATH(store8(p), "lsc_block_store: Address Alignment Error!!");
  }
}

// 256 bytes from the last word before an inaccessible page, then a misaligned address.
[[noreturn]] void prefetch_at_page_end(const unsigned char* page_end) {
  // Only the first 4 bytes are readable; a real load of the other 252 would fault.
  xesimd::lsc_prefetch<uint32_t, 64, xesimd::lsc_data_size::default_size, xesimd::cache_hint::cached,
                       xesimd::cache_hint::cached>(reinterpret_cast<const uint32_t*>(page_end - 4));
  // This address is 1 mod 4, which the block loads and stores refuse.
  xesimd::lsc_prefetch<uint32_t, 16>(reinterpret_cast<const uint32_t*>(page_end - 3));
  std::exit(0);
}

TEST(EsimdMemoryDeathTest, PrefetchTouchesNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  auto* base = static_cast<unsigned char*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // Makes the second page inaccessible, so base + page is the exact end of readable memory.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  EXPECT_EXIT(prefetch_at_page_end(base + page), ::testing::ExitedWithCode(0), "");
  munmap(base, 2 * page);
}

TEST(EsimdSlm, LaterInitialisationsKeepTheContents) {
  std::vector<uint32_t> seen(4);
  run_kernel(4, 64, [&](sycl::nd_item<1> item) {
    const uint32_t lid = uint32_t(item.get_local_id(0));
    slm_init<1024>();
    if (lid == 0) slm_block_store<uint32_t, 4>(0, simd<uint32_t, 4>(uint32_t(item.get_group(0)) + 10));
    // Without this barrier item 5 could ask for the larger area before item 0 has stored anything
    // to preserve.
    barrier();
    if (lid == 5) slm_init(2048);  // asks for more; the stored words stay
    barrier();
    // Bytes 2032 to 2048 are the last 16 of the larger area and lie beyond the first 1024, so this
    // needs both the growth and the old contents.
    if (lid == 63) slm_block_store<uint32_t, 4>(2032, slm_block_load<uint32_t, 4>(0));
    barrier();
    // One item per group writes its own element of seen, so the groups don't race.
    if (lid == 0) seen[item.get_group(0)] = slm_block_load<uint32_t, 4>(2032)[3];
  });
  EXPECT_EQ(seen, (std::vector<uint32_t>{10, 11, 12, 13}));
}

TEST(EsimdSlmDeathTest, AccessBeyondTheAreaAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One byte more than 64 KiB.
  EXPECT_DEATH(run_kernel(1, 1, [](sycl::nd_item<1>) { slm_init(64 * 1024 + 1); }), "slm_init: 65537 bytes");
  EXPECT_DEATH(run_kernel(1, 1,
                          [](sycl::nd_item<1>) {
                            slm_init(4096);
                            // 16 halves take 32 bytes, so a load at 4080 ends at 4112, 16 bytes
                            // past the area.
                            slm_block_load<half, 16>(4096 - 16);
                          }),
               "slm_block_load: bytes 4080 to 4112");
}

}  // namespace
