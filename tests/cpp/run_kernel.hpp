// Runs a kernel over `groups` work-groups of `local` items on a fresh queue
// and waits for it.
#pragma once
#include <sycl/sycl.hpp>

template <typename Kernel>
void run_kernel(size_t groups, size_t local, const Kernel& kernel) {
  sycl::queue queue;
  queue.submit([&](sycl::handler& h) { h.parallel_for(sycl::nd_range<1>(groups * local, local), kernel); });
  queue.wait();
}
