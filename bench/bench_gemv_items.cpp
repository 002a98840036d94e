// Cost per work-item of the GEMV kernels, driven directly through the host platform (no
// framework): the round trip of a one-group launch (one thread runs all 128 work-items, as a
// tiny single-row call does) and the time per work-item-thread of a launch of four groups per
// executor thread, whose weights (at most 22 MiB with 16 threads) stay in the last-level cache
// from one launch to the next. Binary16 data; prints medians only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <sycl/sycl.hpp>

#include "hostxpu/executor_threads.hpp"
#include "korvane/qlinear_kernel_11008.hpp"
#include "korvane/qlinear_kernel_4096.hpp"

namespace {

using half = sycl::half;

template <int K>
void run(sycl::queue& q, const qlinear_kernel_args<half>& args) {
  const size_t global = args.N / FEATURE_BLOCK * WG_SIZE;
  q.submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(global, WG_SIZE), [args](sycl::nd_item<1> item) {
      if constexpr (K == 4096)
        qlinear_kernel_4096(args, item);
      else
        qlinear_kernel_11008(args, item);
    });
  });
  q.wait();
}

// Median seconds of `repeats` launches over N features; the weights are read once before.
template <int K>
double median_launch(sycl::queue& q, size_t N, int repeats) {
  std::vector<half> weights(N * K), input(K), output(N);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = half(float(i % 13) / 64.0f - 0.09f);
  for (int i = 0; i < K; ++i) input[i] = half(float(i % 11) / 32.0f);
  const qlinear_kernel_args<half> args{weights.data(), input.data(), output.data(), N, size_t(K), 1};
  for (int i = 0; i < 20; ++i) run<K>(q, args);
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run<K>(q, args);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

template <int K>
void report(sycl::queue& q, unsigned threads) {
  const size_t groups = 4 * size_t(threads);
  const double one = median_launch<K>(q, FEATURE_BLOCK, 2000);
  const double many = median_launch<K>(q, groups * FEATURE_BLOCK, 500);
  const double thread_share = double(threads);
  std::printf("  K = %5d: one group %6.1f us (%5.0f ns per item); %zu groups %7.1f us (%5.0f ns per item-thread)\n",
              K, one * 1e6, one * 1e9 / WG_SIZE, groups, many * 1e6, many * 1e9 * thread_share / (groups * WG_SIZE));
}

}  // namespace

int main() {
  sycl::queue q;
  const unsigned threads = hostxpu::executor_thread_count();
  std::printf("GEMV work-items, binary16, %u threads (median of launches):\n", threads);
  report<4096>(q, threads);
  report<11008>(q, threads);
  return 0;
}
