// The executor's thread count: worker threads plus the queue's own thread; one
// fewer than the CPUs the process may run on (its affinity mask, as taskset or a
// container's cpuset sets it; all of them for one or two) unless HOSTXPU_THREADS
// says otherwise, and never more than the machine's limits can hold.
#pragma once
#include <cstddef>

namespace hostxpu {
unsigned executor_thread_count();

// The executor may spread the items of each group of a launch over several
// of its threads when the launch has fewer groups than it has threads, and at
// most most_spread_groups of them; otherwise each group runs on one thread.
// "May": such a launch still runs unsplit when it finds no free slot, when
// its groups have fewer than 16 items, or when their shared local memory
// cannot be had. Kernels with a form of their own for groups that run on one
// thread choose it where this says no.
constexpr size_t most_spread_groups = 16;
constexpr bool may_spread_groups(size_t groups, unsigned threads) {
  return groups < threads && groups <= most_spread_groups;
}
// For a launch on this process's executor; may be asked by every work-item.
inline bool launch_may_spread_groups(size_t groups) {
  if (groups > most_spread_groups) return false;
  static const unsigned threads = executor_thread_count();  // fixed once the executor runs
  return may_spread_groups(groups, threads);
}
}  // namespace hostxpu
