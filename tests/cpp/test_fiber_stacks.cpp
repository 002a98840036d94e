// Work-items past a barrier run on fiber stacks: frames there behave as on a
// thread's stack, exceptions included, and under AddressSanitizer, which is
// told of every switch, their errors are caught and correct code stays quiet.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "tests/cpp/run_kernel.hpp"

namespace {

using sycl::ext::intel::esimd::barrier;

// Frames with an array each, which ASan fences with poisoned zones.
__attribute__((noinline)) void throw_from(int depth) {
  char frame[64];
  volatile char* bytes = frame;
  bytes[0] = char(depth);
  if (depth == 0) throw std::runtime_error("bottom");
  throw_from(depth - 1);
}

__attribute__((noinline)) int fill_frames(int depth) {
  char frame[64];
  volatile char* bytes = frame;
  for (int i = 0; i < 64; ++i) bytes[i] = char(i);
  return depth == 0 ? bytes[63] : fill_frames(depth - 1) + bytes[1];
}

__attribute__((noinline)) void write_at(int* p, size_t i) { p[i] = 1; }

// An exception unwinds frames without returning from them: whatever guarded
// them must not stay behind on the fiber's stack, which the item goes on using.
TEST(FiberStacks, ExceptionCaughtWithinAnItemLeavesItsStackUsable) {
  constexpr size_t groups = 4, local = 8;
  std::vector<int> caught(groups * local), filled(groups * local);
  for (int launch = 0; launch < 2; ++launch) {  // the second one on the same fibers
    run_kernel(groups, local, [&](sycl::nd_item<1> item) {
      const size_t id = item.get_global_id(0);
      barrier();
      try {
        throw_from(20);
      } catch (const std::runtime_error&) {
        caught[id] += 1;
      }
      barrier();
      filled[id] = fill_frames(30);
    });
  }
  EXPECT_EQ(caught, std::vector<int>(groups * local, 2));
  EXPECT_EQ(filled, std::vector<int>(groups * local, 63 + 30));
}

#if defined(__SANITIZE_ADDRESS__)
TEST(FiberStacksDeathTest, OverflowOfALocalArrayOnAFiberIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(run_kernel(1, 4,
                          [](sycl::nd_item<1> item) {
                            barrier();
                            int words[4] = {};
                            if (item.get_local_id(0) == 1) write_at(words, 4);
                          }),
               "stack-buffer-overflow");
}
#endif

}  // namespace
