// Waiting for a condition that other threads publish through atomics: a
// waiter spins for a short while (a wake-up costs microseconds), then blocks.
#pragma once
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hostxpu {
namespace detail {

template <typename Pred>
bool spin_until(Pred done, std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (done()) return true;
    _mm_pause();
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > limit) return done();
  }
}

class wait_point {
 public:
  // done() must become true only through state published (seq_cst) before notify_all().
  template <typename Pred>
  void wait(Pred done, std::chrono::nanoseconds spin = std::chrono::microseconds(20)) {
    if (spin_until(done, spin)) return;
    sleepers_.fetch_add(1);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, done);
    }
    sleepers_.fetch_sub(1);
  }

  void notify_all() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    cv_.notify_all();
  }

 private:
  std::atomic<int> sleepers_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace detail
}  // namespace hostxpu
