#include "run_launch.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "group_runner.hpp"
#include "guard_page.hpp"
#include "hostxpu/executor_threads.hpp"
#include "hostxpu/shared_cores.hpp"
#include "settings.hpp"
#include "shared_group.hpp"
#include "testing_hooks.hpp"
#include "wait_point.hpp"

namespace hostxpu {
namespace detail {

namespace {

// A launch of fewer groups than threads splits each group into chunks of
// consecutive items, which any thread may claim (see shared_group.hpp): a
// thread joins a group by claiming one of its chunks.
constexpr size_t fewest_items_per_chunk = 8;

std::atomic<uint64_t> launches{0};  // numbered from 1

// One launch being run: its groups are handed out one at a time, or, split,
// chunk by chunk.
struct job {
  uint64_t id;  // the launch's number, for threads waiting for it to help
  const sycl::detail::host_kernel_base* kernel;
  size_t local_size;
  size_t groups;
  size_t offset;
  std::atomic<size_t> next_group{0};
  // The first failure of a thread running its groups, for the launch to raise
  // once every thread has left it.
  std::atomic<bool> failed{false};
  std::exception_ptr error;

  // A split launch: set before it is published.
  bool split = false;
  shared_group shared[most_spread_groups];

  void fail(std::exception_ptr e) noexcept {
    if (!failed.exchange(true)) error = std::move(e);
    next_group.store(groups);  // the groups not handed out yet are not run
  }

  // Whether a thread coming to the launch finds something to run.
  bool has_work() const noexcept {
    if (!split) return next_group.load(std::memory_order_relaxed) < groups;
    for (size_t g = 0; g < groups; ++g)
      if (shared[g].next_chunk.load(std::memory_order_relaxed) < shared[g].chunks) return true;
    return false;
  }
};

// Runs the chunks this thread can claim of each group of a split launch, each
// thread starting at another group.
void run_split_groups(job& j, group_runner& runner) {
  const size_t first = j.next_group.fetch_add(1, std::memory_order_relaxed);
  for (size_t k = 0; k < j.groups && !j.failed.load(std::memory_order_relaxed); ++k) {
    const size_t g = (first + k) % j.groups;
    runner.run_shared(*j.kernel, g, j.local_size, j.groups, j.offset, j.shared[g]);
  }
}

void run_groups(job& j) noexcept {
  try {
    group_runner& runner = group_runner::of_this_thread();
    if (j.split) {
      run_split_groups(j, runner);
      return;
    }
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

// The CPUs this process may run on: the affinity mask of the thread that
// starts the executor (taskset's, a container's cpuset), which its threads
// inherit; the machine's where the mask cannot be read (beyond CPU_SETSIZE).
unsigned allowed_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned configured_threads() {
  // One CPU is left to the thread that submits the launches and polls for their end:
  // with every core running an executor thread, one of them shared its core with that
  // thread and often missed a short launch (a 256-group launch ran 2-9% slower).
  const unsigned cpus = allowed_cpus();
  const long fallback = cpus > 2 ? cpus - 1 : cpus;
  const long wanted = integer_setting("HOSTXPU_THREADS", 1, INT_MAX, fallback, "a thread count of 1 or more");
  const unsigned most = holdable_threads();
  if (wanted <= long(most)) return unsigned(wanted);
  std::fprintf(stderr, "hostxpu: %ld threads are more than this machine can hold for kernels; using %u\n",
               wanted, most);
  return most;
}

// Cores left to another pool (see shared_cores.hpp): until when, in
// nanoseconds of the steady clock, and how many.
std::atomic<int64_t> leave_until_ns{0};
std::atomic<unsigned> cores_to_leave{0};

int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Where a launch is published to the workers. The slot, not the job, counts
// the workers inside, so a worker never touches a job its launch has left.
struct job_slot {
  std::atomic<job*> current{nullptr};
  std::atomic<unsigned> users{0};
  // Shared local memory of the groups of a split launch, most_spread_groups
  // areas; mapped at the slot's first such launch.
  struct free_deleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<unsigned char[], free_deleter> shared_slm;
};

// Marks a slot that is taken but offers no job: its launch is not published
// yet, or has handed out all its groups but still has workers inside. No other
// launch may claim it until they have left, or its owner would wait for that
// launch's groups too.
job* const draining = reinterpret_cast<job*>(alignof(job));

class thread_pool {
 public:
  // Leaked on purpose: workers never end, and queues may run launches while
  // static objects are being destroyed at exit.
  static thread_pool& instance() {
    // Before the initialisation starts: a child forked while it is under way
    // waits for it forever, so it must know itself forked and not come here.
    note_runtime_thread();
    static thread_pool* pool = [] {
      pool_starting();
      auto* made = new thread_pool(configured_threads());
      made_.store(made, std::memory_order_release);
      return made;
    }();
    return *pool;
  }

  // The pool if it has been made, without making it.
  static thread_pool* if_made() { return made_.load(std::memory_order_acquire); }

  // Read by the workers too, while the pool is still starting them.
  unsigned threads() const { return started_.load(std::memory_order_relaxed) + 1; }

  void rest_idle_workers() { idle_.cut_spins(); }

  void run(job& j) {
    const size_t chunks = chunks_per_group(j);
    if (j.groups == 1 && chunks < 2) {  // nothing for the workers
      run_groups(j);
      return;
    }
    job_slot* slot = claim_slot();
    if (!slot) {  // more launches at once than slots: this one runs on its own
      run_groups(j);
      return;
    }
    if (chunks >= 2) prepare_split(j, *slot, chunks);
    // Published only now: a worker must not see the job before its split is prepared.
    slot->current.store(&j);
    wake_workers();
    run_groups(j);
    slot->current.store(draining);
    // Workers still inside may be running the last groups.
    finished_.wait([slot] { return slot->users.load() == 0; }, spin::launch_workers);
    slot->current.store(nullptr);
  }

 private:
  // Runs with the threads it could start, whatever the limits left.
  explicit thread_pool(unsigned threads) {
    workers_.reserve(threads - 1);
    for (unsigned i = 1; i < threads; ++i) {
      try {
        workers_.emplace_back([this, i] { work(i); });
        started_.fetch_add(1, std::memory_order_relaxed);
        // Each worker makes its thread-local state before the pool is used:
        // the first launch may be the one that runs memory short.
        while (ready_.load(std::memory_order_acquire) < i) std::this_thread::yield();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "hostxpu: could start only %u of %u threads for kernels (%s); using those\n",
                     i, threads, e.what());
        break;
      }
    }
  }

  // How many chunks each group of a launch of fewer groups than threads is
  // split into: about one for each thread, of a few items at least.
  size_t chunks_per_group(const job& j) const {
    if (!may_spread_groups(j.groups, threads())) return 1;
    return std::min((threads() + j.groups - 1) / j.groups, j.local_size / fewest_items_per_chunk);
  }

  // Readies the groups' shared state; leaves the launch unsplit if their
  // memory cannot be had.
  static void prepare_split(job& j, job_slot& slot, size_t chunks) {
    if (!slot.shared_slm) {
      slot.shared_slm.reset(static_cast<unsigned char*>(
          std::aligned_alloc(64, most_spread_groups * sycl::detail::max_slm_bytes)));
      if (!slot.shared_slm) return;
    }
    for (size_t g = 0; g < j.groups; ++g) {
      j.shared[g].chunks = chunks;
      j.shared[g].launch_failed = &j.failed;
      j.shared[g].context.slm = slot.shared_slm.get() + g * sycl::detail::max_slm_bytes;
    }
    j.split = true;
  }

  // Idle workers look at the slots again, and then spin for a while.
  void wake_workers() {
    epoch_.fetch_add(1);
    idle_.notify_all();
  }

  // A free slot, held (as draining) until the launch is published in it.
  job_slot* claim_slot() {
    for (job_slot& slot : slots_) {
      job* expected = nullptr;
      if (slot.current.compare_exchange_strong(expected, draining)) return &slot;
    }
    return nullptr;
  }

  // Worker `index` (1 to threads() - 1) stays out of launches while it is
  // among the cores left to another pool, and sleeps instead of spinning.
  void work(unsigned index) {
    group_runner::prepare_this_thread();
    ready_.fetch_add(1, std::memory_order_release);
    for (;;) {
      const uint32_t seen = epoch_.load();
      if (left_to_another_pool(index)) {
        idle_.wait([&] { return epoch_.load() != seen; }, std::chrono::nanoseconds(0));
        continue;
      }
      bool worked = false;
      for (job_slot& slot : slots_) visit(slot, [](const job&) { return true; }, worked);
      // Back-to-back launches find the worker still awake.
      if (!worked) idle_.wait([&] { return epoch_.load() != seen; }, spin::next_launch);
    }
  }

  // The highest-numbered workers are the ones left out, so at least one
  // remains besides the waiting thread.
  bool left_to_another_pool(unsigned index) const {
    const unsigned most = threads() > 2 ? threads() - 2 : 0;
    const unsigned left = std::min(cores_to_leave.load(std::memory_order_relaxed), most);
    if (left == 0 || index + left < threads()) return false;
    return steady_now_ns() < leave_until_ns.load(std::memory_order_relaxed);
  }

 public:
  // Runs groups of launch number `launch` if it has some left; false if the
  // launch is not published (yet, or any more).
  bool help(uint64_t launch) {
    bool ran = false;
    for (job_slot& slot : slots_)
      if (visit(slot, [launch](const job& j) { return j.id == launch; }, ran)) return true;
    return false;
  }

 private:
  // Visits the slot's job if `wanted` takes it, running groups of it (and
  // setting `ran`) if some are left; returns whether there was such a job.
  // The slot, not the job, counts the threads inside, so no thread touches a
  // job its launch has left.
  template <typename Wanted>
  bool visit(job_slot& slot, Wanted wanted, bool& ran) {
    const job* published = slot.current.load(std::memory_order_relaxed);
    if (!published || published == draining) return false;
    slot.users.fetch_add(1);
    bool found = false;
    if (job* j = slot.current.load(); j && j != draining && wanted(*j)) {
      found = true;
      if (j->has_work()) {
        run_groups(*j);
        ran = true;
      }
    }
    if (slot.users.fetch_sub(1) == 1) finished_.notify_all();
    return found;
  }

  static std::atomic<thread_pool*> made_;
  std::vector<std::thread> workers_;
  std::atomic<unsigned> started_{0};  // workers_.size(), for readers on other threads
  std::atomic<unsigned> ready_{0};    // workers that have made their thread-local state
  job_slot slots_[16];
  std::atomic<uint32_t> epoch_{0};  // advanced by every launch, so idle workers look again
  wait_point idle_;                 // workers without a job
  wait_point finished_;             // launches waiting for their workers
};

std::atomic<thread_pool*> thread_pool::made_{nullptr};

}  // namespace

void run_launch(const sycl::detail::kernel_launch& launch, launch_observer* observer) {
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
  thread_pool& pool = thread_pool::instance();  // started before any waiter looks for the launch
  j.id = launches.fetch_add(1) + 1;
  if (observer) observer->launch_running(j.id);
  pool.run(j);
  if (observer) observer->launch_running(0);
  if (j.failed.load()) std::rethrow_exception(j.error);
}

// A launch has a number only once the pool exists, so a waiter never starts it.
bool help_launch(uint64_t launch) { return thread_pool::instance().help(launch); }

}  // namespace detail

unsigned executor_thread_count() {
  detail::check_not_forked_child();  // the pool there may be the parent's, or half made
  return detail::thread_pool::instance().threads();
}

// Before any launch there are no idle threads, and none are started for this.
void rest_idle_threads() {
  if (detail::thread_pool* pool = detail::thread_pool::if_made()) pool->rest_idle_workers();
}

void leave_cores_until(std::chrono::steady_clock::time_point until, unsigned threads) {
  const int64_t until_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
  detail::leave_until_ns.store(until_ns, std::memory_order_relaxed);
  detail::cores_to_leave.store(threads, std::memory_order_relaxed);
}

}  // namespace hostxpu
