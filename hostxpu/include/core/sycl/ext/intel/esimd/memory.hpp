// ESIMD memory operations on the host: global block loads and stores (plain
// host accesses after the device's 4-byte alignment rule), prefetches that
// touch nothing, the work-group's shared local memory, fence and barrier.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>

#include "sycl/detail/group_context.hpp"
#include "sycl/ext/intel/esimd/simd.hpp"

namespace sycl {
inline namespace _V1 {
namespace ext {
namespace intel {
namespace esimd {

enum class cache_hint { none, uncached, cached, write_back, write_through, streaming, read_invalidate };
enum class lsc_data_size { default_size, u8, u16, u32, u64, u8u32, u16u32, u16u32h };

enum fence_mask : uint8_t {
  global_coherent_fence = 0x01,
  l3_flush_instructions = 0x02,
  l3_flush_texture_data = 0x04,
  l3_flush_constant_data = 0x08,
  l3_flush_rw_data = 0x10,
  local_barrier = 0x20,
  l1_flush_ro_data = 0x40,
  sw_barrier = 0x80,
};

namespace detail {

template <typename T, int NElts, lsc_data_size DS>
constexpr void check_lsc_block() {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "block accesses move 4- or 8-byte elements");
  static_assert(NElts == 1 || NElts == 2 || NElts == 3 || NElts == 4 || NElts == 8 || NElts == 16 ||
                    NElts == 32 || NElts == 64,
                "unsupported block length");
  static_assert(sizeof(T) == 4 || NElts <= 32, "8-byte blocks hold at most 32 elements");
  static_assert(DS == lsc_data_size::default_size || (DS == lsc_data_size::u32 && sizeof(T) == 4) ||
                    (DS == lsc_data_size::u64 && sizeof(T) == 8),
                "the data size must match the element size");
}

inline void check_lsc_address(const void* p, const char* operation) {
  if (reinterpret_cast<uintptr_t>(p) & 3u) ::sycl::detail::lsc_alignment_error(operation, p);
}

inline unsigned char* slm_bytes(uint32_t byte_offset, uint32_t bytes, const char* operation) {
  ::sycl::detail::group_context& group = ::sycl::detail::current_group();
  const uint32_t size = group.size();
  if (byte_offset > size || size - byte_offset < bytes)
    ::sycl::detail::slm_range_error(operation, byte_offset, bytes, size);
  return group.slm + byte_offset;
}

}  // namespace detail

template <typename T, int NElts, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
HOSTXPU_INLINE simd<T, NElts> lsc_block_load(const T* p) {
  detail::check_lsc_block<T, NElts, DS>();
  detail::check_lsc_address(p, "lsc_block_load");
  simd<T, NElts> r{detail::no_init_t{}};
  std::memcpy(r.data(), p, sizeof(T) * NElts);
  return r;
}

// A cache hint only: on the host nothing is read and nothing is checked.
template <typename T, int NElts, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
HOSTXPU_INLINE void lsc_prefetch(const T*) {
  detail::check_lsc_block<T, NElts, DS>();
}

template <typename T, int NElts, lsc_data_size DS = lsc_data_size::default_size,
          cache_hint L1H = cache_hint::none, cache_hint L3H = cache_hint::none>
HOSTXPU_INLINE void lsc_block_store(T* p, const simd<T, NElts>& vals) {
  detail::check_lsc_block<T, NElts, DS>();
  detail::check_lsc_address(p, "lsc_block_store");
  std::memcpy(p, vals.data(), sizeof(T) * NElts);
}

// Every work-item may ask; the area only grows, its contents stay.
inline void slm_init(uint32_t bytes) {
  if (bytes > ::sycl::detail::max_slm_bytes) ::sycl::detail::slm_size_error(bytes);
  ::sycl::detail::group_context& group = ::sycl::detail::current_group();
  group.grow_to(bytes);
}
template <uint32_t Bytes>
inline void slm_init() {
  static_assert(Bytes <= ::sycl::detail::max_slm_bytes, "shared local memory is at most 64 KiB");
  slm_init(Bytes);
}

template <typename T, int N>
HOSTXPU_INLINE simd<T, N> slm_block_load(uint32_t byte_offset) {
  simd<T, N> r{detail::no_init_t{}};
  std::memcpy(r.data(), detail::slm_bytes(byte_offset, sizeof(T) * N, "slm_block_load"), sizeof(T) * N);
  return r;
}

template <typename T, int N>
HOSTXPU_INLINE void slm_block_store(uint32_t byte_offset, const simd<T, N>& vals) {
  std::memcpy(detail::slm_bytes(byte_offset, sizeof(T) * N, "slm_block_store"), vals.data(), sizeof(T) * N);
}

// The work-items of a group share one host thread, so a full fence is all a
// mask can ask for.
template <uint8_t cntl>
inline void fence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline void barrier() { ::sycl::detail::group_barrier(); }

}  // namespace esimd
}  // namespace intel

namespace intel {
namespace experimental {
namespace esimd {
using ::sycl::ext::intel::esimd::cache_hint;
using ::sycl::ext::intel::esimd::lsc_block_load;
using ::sycl::ext::intel::esimd::lsc_block_store;
using ::sycl::ext::intel::esimd::lsc_data_size;
using ::sycl::ext::intel::esimd::lsc_prefetch;
}  // namespace esimd
}  // namespace experimental
}  // namespace intel
}  // namespace ext
}  // namespace _V1
}  // namespace sycl
