// Programming errors of ESIMD calls: reported, then the process stops, as the
// device's host emulation does.
#include <cstdio>
#include <cstdlib>

#include "sycl/detail/group_context.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

void lsc_alignment_error(const char* operation, const void* address) {
  std::fprintf(stderr, "%s: Address Alignment Error!! (address %p is not a multiple of 4)\n", operation,
               address);
  std::abort();
}

void slm_size_error(uint32_t bytes) {
  std::fprintf(stderr, "slm_init: %u bytes of shared local memory asked for, at most %u available\n",
               unsigned(bytes), unsigned(max_slm_bytes));
  std::abort();
}

void slm_range_error(const char* operation, uint32_t byte_offset, uint32_t bytes, uint32_t slm_size) {
  std::fprintf(stderr, "%s: bytes %u to %u lie outside the %u bytes of shared local memory set by slm_init\n",
               operation, unsigned(byte_offset), unsigned(byte_offset + bytes), unsigned(slm_size));
  std::abort();
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
