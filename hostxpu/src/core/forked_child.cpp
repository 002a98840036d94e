/*
 * Remembers whether this process was forked after the runtime began starting threads, and holds a
 * fixed table of mutexes over each fork(). The hooks set at load lock the table's mutexes before
 * the fork and unlock them in parent and child; the child's hook also turns the parent's mark into
 * the flag that the device checks read.
 */
#include "forked_child.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "sycl/exception.hpp"

namespace hostxpu {
namespace detail {

std::atomic<bool> forked_after_threads{false};

namespace {

std::atomic<bool> threads_started{false};

struct lock_to_hold {
  std::mutex* lock;
  const char* name;
};
constexpr int most_held = 16;
lock_to_hold locks_to_hold[most_held];
std::atomic<int> held_count{0};

std::atomic<int> held_at_fork{0};  // by the forking thread: those registered later are not held

void before_fork() {
  const int n = held_count.load();
  for (int i = 0; i < n; ++i) locks_to_hold[i].lock->lock();
  held_at_fork.store(n);
}

void after_fork_in_parent() {
  for (int i = held_at_fork.load() - 1; i >= 0; --i) locks_to_hold[i].lock->unlock();
}

void after_fork_in_child() {
  // The child's memory is a copy of the parent's, so the mark still tells what the parent had
  // done.
  if (threads_started.load(std::memory_order_relaxed)) forked_after_threads.store(true);
  after_fork_in_parent();
}

const bool registered = [] {
  pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
  return true;
}();

}  // namespace

void note_runtime_thread() {
  // Read first: on the way to every launch, where the mark is long set.
  if (!threads_started.load(std::memory_order_relaxed)) threads_started.store(true);
}

void hold_across_fork(std::mutex& m, const char* name) {
  const int n = held_count.load();
  if (n == most_held) {
    std::fprintf(stderr, "hostxpu: more than %d locks to hold across fork()\n", most_held);
    std::abort();
  }
  // Only the pointers are kept, so mutex and name must outlive every later fork.
  locks_to_hold[n] = {&m, name};
  // Stored after the entry is filled, so the fork hook finds no empty slot below the count.
  // Registrations must not overlap: both would take slot n.
  held_count.store(n + 1);
}

std::mutex* lock_held_across_fork(const std::string& name) {
  for (int i = 0, n = held_count.load(); i < n; ++i)
    if (name == locks_to_hold[i].name) return locks_to_hold[i].lock;
  return nullptr;
}

void refuse_forked_child() {
  throw sycl::runtime_error(
      "hostxpu: the XPU device cannot be used in a forked child process: its parent had started "
      "the device's threads, which a child does not inherit. To use the XPU device in a "
      "subprocess, start it with the 'spawn' or 'forkserver' start method of multiprocessing",
      sycl::detail::device_not_available);
}

}  // namespace detail
}  // namespace hostxpu
