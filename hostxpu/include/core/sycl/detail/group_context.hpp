// What a work-item can reach of the work-group it runs in: the group's shared
// local memory and its barrier. The executor sets it for the running thread.
#pragma once
#include <atomic>
#include <cstdint>

namespace sycl {
inline namespace _V1 {
namespace detail {

// Shared local memory a running group may ask for.
constexpr uint32_t max_slm_bytes = 64 * 1024;

struct group_context {
  unsigned char* slm = nullptr;  // max_slm_bytes
  // Bytes the group asked for with slm_init. Atomic: the items of one group
  // may run on several threads at once.
  std::atomic<uint32_t> slm_size{0};

  uint32_t size() const noexcept { return slm_size.load(std::memory_order_relaxed); }
  void grow_to(uint32_t bytes) noexcept {
    uint32_t now = size();
    while (bytes > now && !slm_size.compare_exchange_weak(now, bytes, std::memory_order_relaxed)) {
    }
  }
};

// The group of the work-item running on this thread. Aborts outside a kernel.
group_context& current_group();

// Returns once every work-item of the current group has called it.
void group_barrier();

[[noreturn]] void slm_size_error(uint32_t bytes);
[[noreturn]] void slm_range_error(const char* operation, uint32_t byte_offset, uint32_t bytes,
                                  uint32_t slm_size);
[[noreturn]] void lsc_alignment_error(const char* operation, const void* address);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
