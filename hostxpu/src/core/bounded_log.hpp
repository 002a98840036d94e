// A thread-safe log that keeps only its most recent `Capacity` entries: the
// launch trace and the profiler log.
#pragma once
#include <cstddef>
#include <mutex>
#include <vector>

namespace hostxpu {
namespace detail {

// A ring whose slots keep their storage (strings and all) when overwritten or
// cleared, so that recording allocates nothing once the ring has gone round.
template <typename Entry, size_t Capacity>
class bounded_log {
 public:
  // fill(Entry&) overwrites the slot of the new entry, under the log's lock.
  template <typename Fill>
  void record(Fill&& fill) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (slots_.size() < Capacity) slots_.resize(Capacity);
    fill(slots_[next_]);
    next_ = (next_ + 1) % Capacity;
    if (count_ < Capacity) ++count_;
  }

  // The entries held, oldest first.
  std::vector<Entry> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    out.reserve(count_);
    const size_t first = (next_ + Capacity - count_) % Capacity;
    for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(first + i) % Capacity]);
    return out;
  }

  // For holding it across fork() (see forked_child.hpp) and for tests.
  std::mutex& mutex() const { return mutex_; }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = 0;
    count_ = 0;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> slots_;
  size_t next_ = 0;   // slot the next entry goes to
  size_t count_ = 0;  // entries held, at most Capacity
};

}  // namespace detail
}  // namespace hostxpu
