// Points where the tests stop the runtime, to show what a forked child does
// whatever its parent was doing. Built with HOSTXPU_TESTING only (the test
// command turns it on); elsewhere the runtime's calls compile to nothing.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace sycl {
inline namespace _V1 {
class queue;
}
}  // namespace sycl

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
// initialisation. wait_for_held_pool_start() returns true once a thread is
// held there, false if none is within 60 s.
void hold_pool_start();
bool wait_for_held_pool_start();
void open_pool_start();

// A thread of its own takes the lock held across fork() under that name (see
// hold_across_fork in forked_child.hpp) and holds it until the next fork()
// has returned in the parent, or, if that fork waits for the lock, for 300 ms
// after it began (and for 60 s at most). Returns true once the lock is held;
// false if no lock has that name, or if it could not be taken within 60 s.
bool hold_lock_across_next_fork(const std::string& name);

// Runs `f` while the calling thread holds that lock; false if there is none
// of that name.
bool with_lock_held(const std::string& name, const std::function<void()>& f);

// How many failed launches the queue keeps for their submitters' waits.
size_t kept_failures(const sycl::queue& q);

}  // namespace testing
#endif

}  // namespace hostxpu
