#include "run_launch.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "group_runner.hpp"
#include "guard_page.hpp"
#include "hostxpu/executor_threads.hpp"
#include "settings.hpp"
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
  // The first failure of a thread running its groups, for the launch to raise
  // once every thread has left it.
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  void fail(std::exception_ptr e) noexcept {
    if (!failed.exchange(true)) error = std::move(e);
    next_group.store(groups);  // the groups not handed out yet are not run
  }
};

void run_groups(job& j) noexcept {
  try {
    group_runner& runner = group_runner::of_this_thread();
    for (;;) {
      const size_t g = j.next_group.fetch_add(1, std::memory_order_relaxed);
      if (g >= j.groups) return;
      runner.run(*j.kernel, g, j.local_size, j.groups, j.offset);
    }
  } catch (...) {
    j.fail(std::current_exception());
  }
}

long read_long(const char* path) {
  long value = -1;
  std::ifstream(path) >> value;
  return value;
}

// The threads this process can start and keep: a quarter of what each limit
// leaves (processes of the user, threads of the system, memory mappings,
// address space, memory), the rest being for everything else the process
// runs. Each executor thread keeps a thread stack, 127 work-item stacks
// (touched a few pages deep) and its shared local memory.
unsigned holdable_threads() {
  constexpr size_t thread_stack = 8u << 20, fiber_stacks = 127 * (512u << 10);
  constexpr size_t resident = 127 * 8192 + (64u << 10) + (64u << 10);
  const long mappings = 2 + (guards_split_mappings() ? 2 * 127 + 1 : 1);
  double most = 1e9;
  const auto limit = [&](double available, double per_thread) {
    if (available > 0) most = std::min(most, available / 4 / per_thread);
  };
  rlimit r;
  if (getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY) limit(double(r.rlim_cur), 1);
  limit(double(read_long("/proc/sys/kernel/threads-max")), 1);
  limit(double(mapping_limit()), double(mappings));
  if (getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
    limit(double(r.rlim_cur), double(thread_stack + fiber_stacks));
  limit(double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)), double(resident));
  return unsigned(std::max(1.0, most));
}

unsigned configured_threads() {
  // One core is left to the thread that submits the launches and polls for their end:
  // with every core running an executor thread, one of them shared its core with that
  // thread and often missed a short launch (a 256-group launch ran 2-9% slower).
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const long fallback = cores > 2 ? cores - 1 : cores;
  const long wanted = integer_setting("HOSTXPU_THREADS", 1, INT_MAX, fallback, "a thread count of 1 or more");
  const unsigned most = holdable_threads();
  if (wanted <= long(most)) return unsigned(wanted);
  std::fprintf(stderr, "hostxpu: %ld threads are more than this machine can hold for kernels; using %u\n",
               wanted, most);
  return most;
}

// Where a launch is published to the workers. The slot, not the job, counts
// the workers inside, so a worker never touches a job its launch has left.
struct job_slot {
  std::atomic<job*> current{nullptr};
  std::atomic<unsigned> users{0};
};

// Marks a slot whose launch has handed out all its groups but still has
// workers inside: no other launch may claim it until they have left, or its
// owner would wait for that launch's groups too.
job* const draining = reinterpret_cast<job*>(alignof(job));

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
    job_slot* slot = claim_slot(j);
    if (!slot) {  // more launches at once than slots: this one runs on its own
      run_groups(j);
      return;
    }
    epoch_.fetch_add(1);
    idle_.notify_all();
    run_groups(j);
    slot->current.store(draining);
    // Workers still inside may be running the last groups.
    finished_.wait([slot] { return slot->users.load() == 0; }, spin::launch_workers);
    slot->current.store(nullptr);
  }

 private:
  // Runs with the threads it could start, whatever the limits left.
  explicit thread_pool(unsigned threads) {
    note_runtime_thread();
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "hostxpu: could start only %u of %u threads for kernels (%s); using those\n",
                     i, threads, e.what());
        break;
      }
    }
  }

  job_slot* claim_slot(job& j) {
    for (job_slot& slot : slots_) {
      job* expected = nullptr;
      if (slot.current.compare_exchange_strong(expected, &j)) return &slot;
    }
    return nullptr;
  }

  void work() {
    for (;;) {
      const uint32_t seen = epoch_.load();
      bool worked = false;
      for (job_slot& slot : slots_) {
        const job* published = slot.current.load(std::memory_order_relaxed);
        if (!published || published == draining) continue;
        slot.users.fetch_add(1);
        if (job* j = slot.current.load(); j && j != draining && j->next_group.load(std::memory_order_relaxed) < j->groups) {
          run_groups(*j);
          worked = true;
        }
        if (slot.users.fetch_sub(1) == 1) finished_.notify_all();
      }
      // Back-to-back launches find the worker still awake.
      if (!worked) idle_.wait([&] { return epoch_.load() != seen; }, spin::next_launch);
    }
  }

  std::vector<std::thread> workers_;
  job_slot slots_[16];
  std::atomic<uint32_t> epoch_{0};  // advanced by every launch, so idle workers look again
  wait_point idle_;                 // workers without a job
  wait_point finished_;             // launches waiting for their workers
};

}  // namespace

void run_launch(const sycl::detail::kernel_launch& launch) {
  if (launch.global_size == 0) return;
  if (launch.local_size == 0 || launch.global_size % launch.local_size != 0) {
    // The handler refuses such a range at submission.
    std::fprintf(stderr, "hostxpu: global size %zu is not a multiple of local size %zu\n",
                 launch.global_size, launch.local_size);
    std::abort();
  }
  job j;
  j.kernel = launch.kernel.get();
  j.local_size = launch.local_size;
  j.groups = launch.global_size / launch.local_size;
  j.offset = launch.offset;
  if (j.groups == 1)
    run_groups(j);
  else
    thread_pool::instance().run(j);
  if (j.failed.load()) std::rethrow_exception(j.error);
}

}  // namespace detail

unsigned executor_thread_count() { return detail::thread_pool::instance().threads(); }

}  // namespace hostxpu
