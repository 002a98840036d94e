#include "forked_child.hpp"

#include <pthread.h>

#include "sycl/exception.hpp"

namespace hostxpu {
namespace detail {

std::atomic<bool> forked_after_threads{false};

namespace {

std::atomic<bool> threads_started{false};

void after_fork_in_child() {
  if (threads_started.load(std::memory_order_relaxed)) forked_after_threads.store(true);
}

const bool registered = [] {
  pthread_atfork(nullptr, nullptr, &after_fork_in_child);
  return true;
}();

}  // namespace

void note_runtime_thread() { threads_started.store(true); }

void refuse_forked_child() {
  throw sycl::runtime_error(
      "hostxpu: the XPU device cannot be used in a forked child process: its parent had started "
      "the device's threads, which a child does not inherit. To use the XPU device in a "
      "subprocess, start it with the 'spawn' or 'forkserver' start method of multiprocessing",
      sycl::detail::device_not_available);
}

}  // namespace detail
}  // namespace hostxpu
