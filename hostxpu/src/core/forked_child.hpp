// The runtime's threads do not exist in a process forked from one that
// started them: a wait for them would never end. In such a child every use
// of the device fails instead, as on other device runtimes, while CPU work
// goes on; a child forked before the runtime started any thread may use it.
//
// A child must never hang, whatever another thread of its parent was doing at
// the fork: each use of the device checks for a forked child before it takes
// any lock or waits for any static initialisation, the runtime's thread pools
// are marked started before theirs begins, and the process-wide locks that a
// child forked before any runtime thread may still take are held across fork()
// (see hold_across_fork).
#pragma once
#include <atomic>
#include <mutex>
#include <string>

namespace hostxpu {
namespace detail {

// Called before the runtime starts a thread, and before the static
// initialisation of what starts threads: a child forked in the middle of that
// initialisation would wait for it forever, so it must know itself forked.
void note_runtime_thread();

extern std::atomic<bool> forked_after_threads;

// True in a child forked after the runtime started its threads.
inline bool in_forked_child() { return forked_after_threads.load(std::memory_order_relaxed); }

// Throws sycl::runtime_error in such a child.
void refuse_forked_child();
inline void check_not_forked_child() {
  if (in_forked_child()) refuse_forked_child();
}

// The forking thread takes `m` before fork() and releases it after, in parent
// and child, so that no child inherits it held by a thread it does not have.
// For process-wide locks held only briefly, never two at once; registered
// at load, with the object they guard, whose initialisation no fork may find
// under way. `name` says which lock it is, to the tests.
void hold_across_fork(std::mutex& m, const char* name);

// The lock registered under that name, or null.
std::mutex* lock_held_across_fork(const std::string& name);

}  // namespace detail
}  // namespace hostxpu
