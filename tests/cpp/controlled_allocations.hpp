// The test executable's own operator new, which a test can make fail, as when
// memory is short, or stop the calling thread at its next allocation, to find
// it there from another thread. Included by one source file of each test
// executable that needs it (it defines operator new); the library's
// allocations go through it too.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace allocations {

// While set, every allocation of the process throws std::bad_alloc.
inline std::atomic<bool> failing{false};

inline thread_local bool hold_next = false;
inline std::atomic<bool> held{false}, let_go{false};

// The calling thread's next allocation waits until let_held_go().
inline void hold_next_of_this_thread() { hold_next = true; }

// True once a thread waits at its allocation; false if none does within 60 s.
inline bool wait_for_held() {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held.load()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

inline void let_held_go() { let_go = true; }

}  // namespace allocations

// Allocated with malloc, so released with free: the deletes below replace the
// library's too (AddressSanitizer checks that the two match).
void* operator new(std::size_t size) {
  if (allocations::hold_next) {
    allocations::hold_next = false;
    allocations::held = true;
    while (!allocations::let_go.load()) std::this_thread::yield();
  }
  if (allocations::failing.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
