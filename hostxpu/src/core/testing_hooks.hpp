// Points where the tests stop the runtime, to show what a forked child does
// whatever its parent was doing. Built with HOSTXPU_TESTING only (the test
// command turns it on); elsewhere the runtime's calls compile to nothing.
#pragma once
#include <functional>

namespace hostxpu {
namespace detail {
// Where the executor's thread pool starts being made, before it reads its
// thread count.
#if defined(HOSTXPU_TESTING)
void pool_starting();
#else
inline void pool_starting() {}
#endif
}  // namespace detail

#if defined(HOSTXPU_TESTING)
namespace testing {

// The next start of the executor's thread pool stops at pool_starting until
// open_pool_start() (or for 60 s), still inside the pool's static
// initialisation. wait_for_held_pool_start() returns once a thread is held there.
void hold_pool_start();
void wait_for_held_pool_start();
void open_pool_start();

enum class locked_log { launch_trace, profiler_log };

// A thread of its own takes the log's lock and holds it until the next fork()
// has returned in the parent, or, if that fork waits for the lock, for 300 ms
// after it began; returns once the lock is held.
void hold_log_across_next_fork(locked_log which);

// Runs `f` while the calling thread holds the log's lock.
void with_log_locked(locked_log which, const std::function<void()>& f);

}  // namespace testing
#endif

}  // namespace hostxpu
