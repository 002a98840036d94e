// Cost per work-item of an empty kernel over 256 groups of 128 items, with one
// barrier and without, and the round trip of a one-group launch. Prints only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sycl/ext/intel/esimd.hpp>
#include <sycl/sycl.hpp>

#include "hostxpu/executor_threads.hpp"

namespace {

// The global size of an nd_range must be a multiple of its local size; deriving items as 256 * 128
// = 32768 keeps that true when either factor changes.
constexpr size_t groups = 256, local = 128, items = groups * local;

// Each sample spans submit to the end of wait, so it includes the launch overhead as well as the
// work-items.
template <typename Kernel>
double median_ns(sycl::queue& q, size_t global, const Kernel& kernel) {
  std::vector<double> times;
  for (int i = 0; i < 210; ++i) {
    const auto start = std::chrono::steady_clock::now();
    q.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(global, local), kernel); });
    q.wait();
    const auto end = std::chrono::steady_clock::now();
    // The first 10 launches run untimed as warm-up, leaving the 200 samples that the printed
    // heading states.
    if (i >= 10) times.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }
  // Only the middle element needs its sorted place: index 100 of 200, the upper of the two middle
  // values.
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  sycl::queue q;
  const auto with_barrier = [](sycl::nd_item<1>) { sycl::ext::intel::esimd::barrier(); };
  const auto without_barrier = [](sycl::nd_item<1>) {};
  const double barrier_ns = median_ns(q, items, with_barrier);
  const double plain_ns = median_ns(q, items, without_barrier);
  const double one_group_ns = median_ns(q, local, with_barrier);
  const unsigned threads = hostxpu::executor_thread_count();
  std::printf("executor: %u threads, %zu groups of %zu items (median of 200 launches)\n", threads, groups, local);
  std::printf("  %-28s %10s %14s %20s\n", "kernel", "launch us", "ns per item", "ns per item-thread");
  // Multiplying by the thread count turns elapsed time into thread time: 327680 ns on 16 threads
  // is 10 ns per item, 160 ns per item-thread.
  std::printf("  %-28s %10.1f %14.2f %20.2f\n", "empty, one barrier", barrier_ns / 1e3, barrier_ns / items,
              barrier_ns * threads / items);
  std::printf("  %-28s %10.1f %14.2f %20.2f\n", "empty, no barrier", plain_ns / 1e3, plain_ns / items,
              plain_ns * threads / items);
  std::printf("  %-28s %10.1f\n", "one group with barrier", one_group_ns / 1e3);
  return 0;
}
