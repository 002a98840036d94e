// Waiting for a condition that other threads publish through atomics: a
// waiter spins for a short while (a wake-up costs microseconds), then sleeps
// on a futex. Waking takes no lock, so many sleepers wake at once.
#pragma once
#include <immintrin.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace hostxpu {
namespace detail {

// Spins without giving up the CPU: only briefly, since the thread that is to
// make done() true may share this CPU and cannot run meanwhile.
template <typename Pred>
bool spin_until(Pred done, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > limit) return done();
  }
}

// Polls, offering the CPU to any other runnable thread between looks: a
// waiter that shares its CPU with a worker costs that worker next to nothing.
template <typename Pred>
bool yield_until(Pred done, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (done()) return true;
    sched_yield();
    if (std::chrono::steady_clock::now() - start > limit) return done();
  }
}

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected);
void futex_wake_all(std::atomic<uint32_t>& word);

// How long each kind of waiter spins before it sleeps. Waking a sleeper costs
// about 5 us; a spinner that shares its CPU with the thread it waits for
// delays that thread by as long as it spins.
namespace spin {
// A caller waiting for a command: spins briefly, then polls with yields for as
// long as a layer-sized launch runs (up to about 2 ms here), so that
// synchronize() returns without a futex wake-up (measured at 50-70 us) and
// without taking a CPU from the workers.
constexpr std::chrono::microseconds event_wait{10};
constexpr std::chrono::microseconds event_wait_yielding{2000};
constexpr std::chrono::microseconds next_command{50};  // a queue's thread between commands
// A worker between launches. It starts spinning when it finds no group left, up
// to a whole group's time before its launch ends; back-to-back launches must
// still find it awake, or the next launch starts with sleepers to wake.
constexpr std::chrono::microseconds next_launch{1000};
constexpr std::chrono::microseconds launch_workers{50};  // a launch waiting for its last groups
}  // namespace spin

class wait_point {
 public:
  // done() must become true only through state published before notify_all().
  // A waiter spinning when cut_spins() is called goes to sleep at once.
  template <typename Pred>
  void wait(Pred done, std::chrono::nanoseconds spin,
            std::chrono::nanoseconds yielding = std::chrono::nanoseconds(0)) {
    const uint32_t cuts = cuts_.load(std::memory_order_relaxed);
    const auto done_or_cut = [&] { return done() || cuts_.load(std::memory_order_relaxed) != cuts; };
    if (spin_until(done_or_cut, spin) && done()) return;
    if (yielding.count() > 0 && cuts_.load(std::memory_order_relaxed) == cuts && yield_until(done_or_cut, yielding) &&
        done())
      return;
    for (;;) {
      const uint32_t seen = sequence_.load();
      sleepers_.fetch_add(1);
      const bool ready = done();
      if (!ready) futex_wait(sequence_, seen);
      sleepers_.fetch_sub(1);
      if (ready || done()) return;
    }
  }

  // Waiters spinning now sleep instead (they still wake at notify_all).
  void cut_spins() { cuts_.fetch_add(1, std::memory_order_relaxed); }

  // Waiters asleep now (a snapshot).
  int sleepers() const { return sleepers_.load(std::memory_order_relaxed); }

  void notify_all() {
    sequence_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(sequence_);
  }

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<uint32_t> cuts_{0};
};

}  // namespace detail
}  // namespace hostxpu
