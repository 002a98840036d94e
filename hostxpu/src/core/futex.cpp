/*
 * Lets threads sleep on a 32-bit atomic and wakes them, through the raw futex system call.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "wait_point.hpp"

namespace hostxpu {
namespace detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is a plain 32-bit word");

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  // Returns at once if the word differs from `expected`, and may wake early: callers must read the
  // word again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace detail
}  // namespace hostxpu
