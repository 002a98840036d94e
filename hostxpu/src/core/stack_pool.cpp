/*
 * Maps work-item stacks in batches and hands them out from a free list. The steps that can run
 * short of memory or mappings belong to reserve(), which has to come first; allocate() then only
 * pops the list, and deallocate() pushes the stack back for reuse. Regions stay mapped until the
 * pool is destroyed.
 */
#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fiber_sanitizer.hpp"
#include "guard_page.hpp"
#include "sycl/exception.hpp"

// Lets memcheck follow the switches between work-item stacks; costs nothing
// outside valgrind.
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define HOSTXPU_STACK_REGISTER(low, high) VALGRIND_STACK_REGISTER(low, high)
#else
#define HOSTXPU_STACK_REGISTER(low, high) 0
#endif

namespace hostxpu {
namespace detail {

static size_t page_bytes() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

void stack_pool::reserve(size_t count) {
  if (free_.size() >= count) return;
  // Only free stacks count, not those handed out: with 3 free, reserve(8) maps 5 more.
  const size_t missing = count - free_.size();
  const size_t guard = page_bytes();
  const size_t slot = stack_bytes + guard;
  free_.reserve(count);
  // Both vectors grow before the mapping exists, so no push_back below can throw and leave it half
  // recorded.
  regions_.reserve(regions_.size() + 1);
  const size_t bytes = missing * slot;
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  // Kept in a variable because munmap and the calls that build the message may change errno.
  int error = base == MAP_FAILED ? errno : 0;
  for (size_t i = 0; error == 0 && i < missing; ++i)
    error = make_inaccessible(static_cast<char*>(base) + i * slot, guard);
  if (error != 0) {
    if (base != MAP_FAILED) munmap(base, bytes);
    throw sycl::runtime_error("hostxpu: cannot map " + std::to_string(missing) + " work-item stacks of " +
                                  std::to_string(stack_bytes >> 10) + " KB: " + std::strerror(error) +
                                  " (address space, ulimit -v, or memory mappings: " + mapping_usage() + ")",
                              sycl::detail::out_of_resources);
  }
  regions_.push_back({base, bytes});
  for (size_t i = 0; i < missing; ++i) {
    char* low = static_cast<char*>(base) + i * slot + guard;
    // Stack tops at the same offset from a page would share a few cache sets:
    // start each one a different number of 256-byte steps below its top.
    const size_t colour = (mapped_++ * 5 % 64) * 256;
    // The factor 5 shares no divisor with 64, so 64 stacks in a row get different offsets: 0,
    // 1280, 2560 and so on, at most 16128 bytes. The size shrinks by the same amount, which keeps
    // the stack's lower end at low, right above its guard page.
    boost::context::stack_context stack;
    stack.size = stack_bytes - colour;
    stack.sp = low + stack_bytes - colour;
    (void)HOSTXPU_STACK_REGISTER(low, stack.sp);
    stack_mapped(stack);
    free_.push_back(stack);
  }
}

boost::context::stack_context stack_pool::allocate() {
  if (free_.empty()) {
    std::fprintf(stderr, "hostxpu: a work-item stack was taken without a reservation\n");
    std::abort();
  }
  boost::context::stack_context stack = free_.back();
  free_.pop_back();
  stack_handed_out(stack);
  return stack;
}

// Every stack must be back by now, since whole regions are unmapped, whoever still runs on them.
stack_pool::~stack_pool() {
  for (boost::context::stack_context& stack : free_) stack_unmapping(stack);
  for (const region& r : regions_) munmap(r.base, r.bytes);
}

}  // namespace detail
}  // namespace hostxpu
