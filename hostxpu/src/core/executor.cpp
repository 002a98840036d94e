#include "executor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "group_runner.hpp"
#include "hostxpu/executor.hpp"
#include "wait_point.hpp"

namespace hostxpu {
namespace detail {

namespace {

// One launch being run: its groups are handed out one at a time.
struct job {
  const sycl::detail::host_kernel_base* kernel;
  size_t local_size;
  size_t groups;
  size_t offset;
  std::atomic<size_t> next_group{0};
  std::atomic<unsigned> workers{0};  // pool threads working on it
};

void run_groups(job& j) {
  group_runner& runner = group_runner::of_this_thread();
  for (;;) {
    const size_t g = j.next_group.fetch_add(1, std::memory_order_relaxed);
    if (g >= j.groups) return;
    runner.run(*j.kernel, g, j.local_size, j.groups, j.offset);
  }
}

unsigned configured_threads() {
  if (const char* text = std::getenv("HOSTXPU_THREADS")) {
    const long n = std::strtol(text, nullptr, 10);
    if (n >= 1) return unsigned(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

class thread_pool {
 public:
  // Leaked on purpose: workers never end, and queues may run launches while
  // static objects are being destroyed at exit.
  static thread_pool& instance() {
    static thread_pool* pool = new thread_pool(configured_threads());
    return *pool;
  }

  unsigned threads() const { return unsigned(workers_.size()) + 1; }

  void run(job& j) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_.push_back(&j);
    }
    epoch_.fetch_add(1);
    idle_.notify_all();
    run_groups(j);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      active_.erase(std::find(active_.begin(), active_.end(), &j));
    }
    // The job lives on this stack: wait until no worker touches it.
    finished_.wait([&j] { return j.workers.load() == 0; }, std::chrono::milliseconds(1));
  }

 private:
  explicit thread_pool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }

  job* take_job() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (job* j : active_) {
      if (j->next_group.load(std::memory_order_relaxed) < j->groups) {
        j->workers.fetch_add(1);
        return j;
      }
    }
    return nullptr;
  }

  void work() {
    for (;;) {
      const uint64_t seen = epoch_.load();
      if (job* j = take_job()) {
        run_groups(*j);
        j->workers.fetch_sub(1);
        finished_.notify_all();
        continue;
      }
      // Back-to-back launches find the worker still awake.
      idle_.wait([&] { return epoch_.load() != seen; }, std::chrono::microseconds(200));
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<job*> active_;  // jobs that may have groups left
  std::atomic<uint64_t> epoch_{0};
  wait_point idle_;      // workers without a job
  wait_point finished_;  // launches waiting for their workers
};

}  // namespace

void run_launch(const sycl::detail::kernel_launch& launch) {
  if (launch.global_size == 0) return;
  if (launch.local_size == 0 || launch.global_size % launch.local_size != 0) {
    std::fprintf(stderr, "hostxpu: global size %zu is not a multiple of local size %zu\n",
                 launch.global_size, launch.local_size);
    std::abort();
  }
  job j;
  j.kernel = launch.kernel.get();
  j.local_size = launch.local_size;
  j.groups = launch.global_size / launch.local_size;
  j.offset = launch.offset;
  if (j.groups == 1) {
    run_groups(j);
    return;
  }
  thread_pool::instance().run(j);
}

}  // namespace detail

unsigned executor_thread_count() { return detail::thread_pool::instance().threads(); }

}  // namespace hostxpu
