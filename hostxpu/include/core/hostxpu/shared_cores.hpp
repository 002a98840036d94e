// Sharing the cores with another thread pool of the process. A pool that has
// just run parallel work (the framework's OpenMP threads, which spin for
// milliseconds after each parallel region before they sleep) says so, and
// until then launches leave that many cores to it: a kernel thread sharing a
// core with a spinning thread is descheduled in the middle of its group, and
// the whole launch waits for that group.
#pragma once
#include <chrono>

namespace hostxpu {

// Executor threads waiting for the next launch stop spinning and sleep, so
// that the other pool's threads, about to run, find the cores free.
void rest_idle_threads();

// Launches until `until` run on that many fewer executor threads (at least
// one besides the thread waiting for them). A later call replaces an earlier one.
void leave_cores_until(std::chrono::steady_clock::time_point until, unsigned threads);

}  // namespace hostxpu
