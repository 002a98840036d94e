// The runtime's threads do not exist in a process forked from one that
// started them: a wait for them would never end. In such a child every use
// of the device fails instead, as on other device runtimes, while CPU work
// goes on; a child forked before the runtime started any thread may use it.
#pragma once
#include <atomic>

namespace hostxpu {
namespace detail {

// Called before the runtime starts a thread.
void note_runtime_thread();

extern std::atomic<bool> forked_after_threads;

// True in a child forked after the runtime started its threads.
inline bool in_forked_child() { return forked_after_threads.load(std::memory_order_relaxed); }

// Throws sycl::runtime_error in such a child.
void refuse_forked_child();
inline void check_not_forked_child() {
  if (in_forked_child()) refuse_forked_child();
}

}  // namespace detail
}  // namespace hostxpu
