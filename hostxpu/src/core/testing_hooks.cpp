/*
 * Stops runtime threads at chosen points and holds named runtime locks so that tests can fork or
 * act meanwhile. Test calls, fork handlers and stopped threads meet in one shared state, whose
 * flags change under its mutex and are announced on a single condition variable. Waits on that
 * variable are bounded, so a missed step ends in a timeout and not a hang.
 */
#include "testing_hooks.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "event_impl.hpp"
#include "forked_child.hpp"
#include "sycl/queue.hpp"

namespace hostxpu {

namespace {

using clock = std::chrono::steady_clock;
constexpr auto time_limit = std::chrono::seconds(60);

}  // namespace

namespace testing {
namespace {

// A condition shared by the test and the threads it stops.
struct state {
  std::mutex mutex;
  std::condition_variable changed;
  bool pool_start_held = false, pool_start_reached = false;
  bool lock_held = false, forking = false, forked = false;
  clock::time_point fork_began;
};

// Never deleted, so a detached thread still running at exit finds it intact.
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

}  // namespace

void hold_pool_start() {
  std::lock_guard<std::mutex> lock(shared().mutex);
  shared().pool_start_held = true;
}

bool wait_for_held_pool_start() {
  state& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  return s.changed.wait_for(lock, time_limit, [&] { return s.pool_start_reached; });
}

void open_pool_start() {
  state& s = shared();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.pool_start_held = false;
  }
  s.changed.notify_all();
}

bool hold_lock_across_next_fork(const std::string& name) {
  std::mutex* const held = detail::lock_held_across_fork(name);
  if (held == nullptr) return false;
  // Registered now, after the runtime's own handlers: this prepare handler
  // runs before theirs, this parent handler after theirs.
  static const bool registered = [] {
    pthread_atfork(&fork_begins, &fork_returned_in_parent, nullptr);
    return true;
  }();
  (void)registered;
  state& s = shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  // Reset before the helper thread starts, and under the mutex it needs to report back, so flags
  // left by an earlier fork cannot release it early.
  s.lock_held = s.forking = s.forked = false;
  std::thread([&s, held] {
    const auto give_up = clock::now() + time_limit;
    // std::mutex has no timed lock, so this polls each millisecond until the limit.
    while (!held->try_lock()) {
      if (clock::now() > give_up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> hold(*held, std::adopt_lock);
    // Declared after `hold`, so it is released first: the state's mutex is free before the held
    // lock is.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.lock_held = true;
    s.changed.notify_all();
    const auto let_go = clock::now() + time_limit;
    // If the fork itself waits for the held lock, `forked` cannot turn true until this thread lets
    // go; the 300 ms bound breaks that circle. Passing time notifies nobody, hence the 10 ms
    // looks.
    while (!s.forked && !(s.forking && clock::now() - s.fork_began > std::chrono::milliseconds(300)) &&
           clock::now() < let_go)
      s.changed.wait_for(lock, std::chrono::milliseconds(10));
  }).detach();
  return s.changed.wait_for(lock, time_limit, [&] { return s.lock_held; });
}

bool with_lock_held(const std::string& name, const std::function<void()>& f) {
  std::mutex* const held = detail::lock_held_across_fork(name);
  if (held == nullptr) return false;
  // `f` must not take this lock itself, as std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(*held);
  f();
  return true;
}

size_t kept_failures(const sycl::queue& q) {
  const sycl::event last = q.ext_oneapi_get_last_event();
  const std::shared_ptr<sycl::detail::queue_errors>& errors = last.impl()->errors();
  return errors ? errors->kept() : 0;
}

}  // namespace testing

namespace detail {

void pool_starting() {
  testing::state& s = testing::shared();
  std::unique_lock<std::mutex> lock(s.mutex);
  if (!s.pool_start_held) return;
  s.pool_start_reached = true;
  s.changed.notify_all();
  // The wait releases the mutex, which open_pool_start() needs to clear the flag.
  s.changed.wait_for(lock, time_limit, [&] { return !s.pool_start_held; });
}

}  // namespace detail
}  // namespace hostxpu
