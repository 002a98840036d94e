// The executor: barriers and shared local memory within a group, groups in
// parallel, the order items run in, what each item is told, and what a launch
// costs in copies, threads and allocations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <hostxpu/executor_threads.hpp>
#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "tests/cpp/run_kernel.hpp"

// Every allocation of the process, counted.
static std::atomic<long> allocations{0};
void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace sycl::ext::intel::esimd;

TEST(Executor, GroupsOf128ExchangeThroughSlmWhileRunningAtOnce) {
  if (hostxpu::executor_thread_count() < 2) GTEST_SKIP() << "one executor thread";
  constexpr size_t groups = 64, local = 128;
  std::vector<uint32_t> wrong(groups * local, ~0u);
  std::atomic<int> running{0}, most_running{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  run_kernel(groups, local, [&](sycl::nd_item<1> item) {
    const uint32_t lid = uint32_t(item.get_local_id(0)), g = uint32_t(item.get_group(0));
    slm_init(local * 4);
    if (lid == 0) {
      const int now = ++running;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      // Hold this group until another one runs beside it.
      while (most_running.load() < 2 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    slm_block_store<uint32_t, 1>(lid * 4, simd<uint32_t, 1>(g * 1000 + lid));
    fence<fence_mask::global_coherent_fence | fence_mask::local_barrier>();
    barrier();
    const simd<uint32_t, local> all = slm_block_load<uint32_t, local>(0);
    uint32_t bad = 0;
    for (uint32_t j = 0; j < local; ++j) bad += all[j] != g * 1000 + j;
    wrong[item.get_global_id(0)] = bad;
    if (lid == local - 1) --running;
  });
  EXPECT_EQ(wrong, std::vector<uint32_t>(groups * local, 0));
  EXPECT_GE(most_running.load(), 2);
}

// Rounds of write, barrier, read a neighbour, barrier, for groups that each
// run on one thread (as many groups as threads) and for launches of fewer
// groups, whose groups are split over several threads; and, for the former,
// the order in which items start and come out of each barrier.
struct barrier_case {
  size_t local;
  bool split;  // fewer groups than threads
};

std::ostream& operator<<(std::ostream& os, const barrier_case& c) {
  return os << "local " << c.local << (c.split ? ", 3 groups" : ", a group per thread");
}

class Barrier : public ::testing::TestWithParam<barrier_case> {};

TEST_P(Barrier, ExchangesThroughSlmForAnyGroupSize) {
  const barrier_case c = GetParam();
  const size_t local = c.local, rounds = 3;
  const size_t groups = c.split ? 3 : std::max<size_t>(3, hostxpu::executor_thread_count());
  std::vector<uint32_t> read(groups * local * rounds);
  // Per group and round, the items in the order they ran, by a ticket each.
  std::vector<std::atomic<uint32_t>> tickets(groups * rounds);
  std::vector<uint32_t> order(groups * rounds * local);
  run_kernel(groups, local, [&](sycl::nd_item<1> item) {
    const uint32_t lid = uint32_t(item.get_local_id(0)), g = uint32_t(item.get_group(0));
    slm_init<uint32_t(4 * 1024)>();
    for (size_t r = 0; r < rounds; ++r) {
      order[(g * rounds + r) * local + tickets[g * rounds + r]++] = lid;
      slm_block_store<uint32_t, 1>(lid * 4, simd<uint32_t, 1>(uint32_t(r * 100000 + g * 1000 + lid)));
      barrier();
      const uint32_t neighbour = uint32_t((lid + r + 1) % local);
      read[(g * local + lid) * rounds + r] = slm_block_load<uint32_t, 1>(neighbour * 4)[0];
      barrier();
    }
  });
  std::vector<uint32_t> ascending(local);
  for (size_t i = 0; i < local; ++i) ascending[i] = uint32_t(i);
  for (size_t g = 0; g < groups; ++g) {
    for (size_t r = 0; r < rounds; ++r) {
      std::vector<uint32_t> ran(order.begin() + (g * rounds + r) * local,
                                order.begin() + (g * rounds + r + 1) * local);
      if (c.split) std::sort(ran.begin(), ran.end());  // every item once, in any order
      EXPECT_EQ(ran, ascending) << "group " << g << ", round " << r;
      for (size_t lid = 0; lid < local; ++lid)
        ASSERT_EQ(read[(g * local + lid) * rounds + r], r * 100000 + g * 1000 + (lid + r + 1) % local)
            << "group " << g << ", item " << lid << ", round " << r;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LocalSizes, Barrier,
                         ::testing::Values(barrier_case{1, false}, barrier_case{2, false}, barrier_case{7, false},
                                           barrier_case{128, false}, barrier_case{1000, false},
                                           barrier_case{1, true}, barrier_case{3, true}, barrier_case{16, true},
                                           barrier_case{100, true}, barrier_case{128, true},
                                           barrier_case{129, true}, barrier_case{1000, true}));

struct geometry {
  size_t global, local, offset;
};

std::ostream& operator<<(std::ostream& os, const geometry& g) {
  return os << "global " << g.global << ", local " << g.local << ", offset " << g.offset;
}

class ItemIds : public ::testing::TestWithParam<geometry> {};

TEST_P(ItemIds, EveryItemRunsOnceWithItsPlace) {
  const geometry p = GetParam();
  struct seen {
    size_t runs = 0, global_id, local_id, group, local_range, group_range, global_range, offset;
  };
  std::vector<seen> items(p.global);
  sycl::queue q;
  q.submit([&](sycl::handler& h) {
     h.parallel_for(sycl::nd_range<1>(p.global, p.local, p.offset), [&](sycl::nd_item<1> it) {
       seen& s = items[it.get_global_linear_id()];
       s = {s.runs + 1,         it.get_global_id(0),    it.get_local_id(0),    it.get_group(0),
            it.get_local_range(0), it.get_group_range(0), it.get_global_range(0), it.get_offset()};
     });
   }).wait();
  for (size_t i = 0; i < p.global; ++i) {
    SCOPED_TRACE(::testing::Message() << "item " << i);
    ASSERT_EQ(items[i].runs, 1u);
    ASSERT_EQ(items[i].global_id, p.offset + i);
    ASSERT_EQ(items[i].local_id, i % p.local);
    ASSERT_EQ(items[i].group, i / p.local);
    ASSERT_EQ(items[i].local_range, p.local);
    ASSERT_EQ(items[i].group_range, p.global / p.local);
    ASSERT_EQ(items[i].global_range, p.global);
    ASSERT_EQ(items[i].offset, p.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Ranges, ItemIds,
                         ::testing::Values(geometry{1024, 128, 0}, geometry{300, 100, 5}, geometry{7, 7, 1000},
                                           geometry{1, 1, 0}, geometry{0, 128, 0}, geometry{65536, 16, 3}));

struct counted_kernel {
  static inline std::atomic<int> copies{0};
  std::atomic<size_t>* runs;
  explicit counted_kernel(std::atomic<size_t>* r) : runs(r) {}
  counted_kernel(const counted_kernel& other) : runs(other.runs) { ++copies; }
  void operator()(sycl::nd_item<1> item) const {
    if (item.get_local_id(0) == 0) barrier();  // a group of one item
    runs->fetch_add(1);
  }
};

TEST(Executor, KernelObjectIsCopiedOncePerLaunch) {
  std::atomic<size_t> runs{0};
  const counted_kernel kernel(&runs);
  counted_kernel::copies = 0;
  sycl::queue q;
  q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(4096, 1), kernel); }).wait();
  EXPECT_EQ(runs.load(), 4096u);
  EXPECT_EQ(counted_kernel::copies.load(), 1);
}

// A launch of one group runs its items on several threads, which meet at its
// barriers. The first item to run holds its thread until an item has run on
// another thread (or 20 s have passed), so that the test does not count on
// another thread getting a CPU while the first one runs the group.
TEST(Executor, OneGroupIsSplitOverSeveralThreads) {
  if (hostxpu::executor_thread_count() < 2) GTEST_SKIP() << "one executor thread";
  std::vector<std::thread::id> ran_on(128);
  std::atomic<std::thread::id> first_thread{};
  std::atomic<bool> joined{false};
  std::atomic<int> before_barrier{0}, early{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  run_kernel(1, 128, [&](sycl::nd_item<1> item) {
    const std::thread::id me = std::this_thread::get_id();
    ran_on[item.get_local_id(0)] = me;
    std::thread::id none;
    if (first_thread.compare_exchange_strong(none, me)) {
      while (!joined.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    } else if (me != first_thread.load()) {
      joined = true;
    }
    ++before_barrier;
    barrier();
    early += before_barrier.load() != 128;
  });
  EXPECT_EQ(early.load(), 0) << "items left the barrier before the whole group arrived";
  std::sort(ran_on.begin(), ran_on.end());
  EXPECT_GE(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin(), 2);
}

// Items that skip a barrier the others wait at stop the process with a message,
// whether the group runs on one thread or is split.
TEST(ExecutorDeathTest, ItemsThatSkipABarrierAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto launches = [](size_t groups) {
    sycl::queue q;
    for (int i = 0; i < 50; ++i)  // the first launches may find the workers still starting
      q.submit([&](sycl::handler& h) {
         h.parallel_for(sycl::nd_range<1>(groups * 128, 128), [](sycl::nd_item<1> item) {
           if (item.get_local_id(0) >= 64) barrier();
         });
       }).wait();
  };
  EXPECT_DEATH(launches(1), "every work-item of a group must reach each barrier");
  EXPECT_DEATH(launches(hostxpu::executor_thread_count()), "every work-item of a group must reach each barrier");
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Once warm, a launch costs the same threads and allocations for one group as
// for 256 groups of 128 items that all wait at a barrier.
TEST(Executor, LaunchCostDoesNotGrowWithGroupsOrItems) {
  sycl::queue q;
  const auto launch = [&q](size_t groups) {
    q.submit([&](sycl::handler& h) {
       h.parallel_for(sycl::nd_range<1>(groups * 128, 128), [](sycl::nd_item<1>) { barrier(); });
     }).wait();
  };
  const auto fewest_allocations = [&](size_t groups) {
    long fewest = -1;
    for (int i = 0; i < 5; ++i) {
      const long before = allocations.load();
      launch(groups);
      const long used = allocations.load() - before;
      if (fewest < 0 || used < fewest) fewest = used;
    }
    return fewest;
  };
  for (int i = 0; i < 20; ++i) launch(256);
  const int threads = thread_count();
  // A thread that takes part for the first time allocates its own state once:
  // compared again until the launches find every thread warm (or 20 s have passed).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  long one = fewest_allocations(1), many = fewest_allocations(256);
  while (one != many && std::chrono::steady_clock::now() < give_up) {
    one = fewest_allocations(1);
    many = fewest_allocations(256);
  }
  EXPECT_EQ(one, many);
  // Fewer, not more, when the threads of earlier tests' queues end meanwhile.
  EXPECT_LE(thread_count(), threads);
}

}  // namespace
