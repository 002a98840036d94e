// The executor's thread count: worker threads plus the queue's own thread; one
// fewer than the CPUs the process may run on (its affinity mask, as taskset or a
// container's cpuset sets it; all of them for one or two) unless HOSTXPU_THREADS
// says otherwise, and never more than the machine's limits can hold.
#pragma once

namespace hostxpu {
unsigned executor_thread_count();
}
