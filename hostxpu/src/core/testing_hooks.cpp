#include "testing_hooks.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bounded_log.hpp"

namespace hostxpu {

namespace testing {
namespace {

using clock = std::chrono::steady_clock;

// A condition shared by the test and the threads it stops.
struct state {
  std::mutex mutex;
  std::condition_variable changed;
  bool pool_start_held = false, pool_start_reached = false;
  bool log_held = false, forking = false, forked = false;
  clock::time_point fork_began;
};

state& shared() {
  static state* s = new state;
  return *s;
}

void fork_begins() {
  state& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.forking = true;
    s.fork_began = clock::now();
  }
  s.changed.notify_all();
}

void fork_returned_in_parent() {
  state& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.forked = true;
  }
  s.changed.notify_all();
}

std::mutex& mutex_of(locked_log which) {
  return which == locked_log::launch_trace ? detail::launch_trace_mutex() : detail::profiler_log_mutex();
}

}  // namespace

void hold_pool_start() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  shared().pool_start_held = true;
}

void wait_for_held_pool_start() {
  state& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.changed.wait(lock, [&] { return s.pool_start_reached; });
}

void open_pool_start() {
  state& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pool_start_held = false;
  }
  s.changed.notify_all();
}

void hold_log_across_next_fork(locked_log which) {
  // Registered now, after the runtime's own handlers: this prepare handler
  // runs before theirs, this parent handler after theirs.
  static const bool registered = [] {
    pthread_atfork(&fork_begins, &fork_returned_in_parent, nullptr);
    return true;
  }();
  (void)registered;
  state& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  s.log_held = s.forking = s.forked = false;
  std::thread([&s, &m = mutex_of(which)] {
    std::lock_guard<std::mutex> hold(m);
    std::unique_lock<std::mutex> lock(s.mutex);
    s.log_held = true;
    s.changed.notify_all();
    while (!s.forked && !(s.forking && clock::now() - s.fork_began > std::chrono::milliseconds(300)))
      s.changed.wait_for(lock, std::chrono::milliseconds(10));
  }).detach();
  s.changed.wait(lock, [&] { return s.log_held; });
}

void with_log_locked(locked_log which, const std::function<void()>& f) {
  std::lock_guard<std::mutex> lock(mutex_of(which));
  f();
}

}  // namespace testing

namespace detail {

void pool_starting() {
  testing::state& s = testing::shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.pool_start_held) return;
  s.pool_start_reached = true;
  s.changed.notify_all();
  s.changed.wait_for(lock, std::chrono::seconds(60), [&] { return !s.pool_start_held; });
}

}  // namespace detail
}  // namespace hostxpu
