#include "stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "fiber_sanitizer.hpp"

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

boost::context::stack_context stack_pool::allocate() {
  if (!free_.empty()) {
    boost::context::stack_context stack = free_.back();
    free_.pop_back();
    stack_handed_out(stack);
    return stack;
  }
  const size_t guard = page_bytes();
  void* base = mmap(nullptr, stack_bytes + guard, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED || mprotect(base, guard, PROT_NONE) != 0) {
    std::fprintf(stderr, "hostxpu: cannot map a work-item stack\n");
    std::abort();
  }
  // Stack tops at the same offset from a page would share a few cache sets:
  // start each one a different number of 256-byte steps below its top.
  const size_t colour = (mapped_++ * 5 % 64) * 256;
  boost::context::stack_context stack;
  stack.size = stack_bytes - colour;
  stack.sp = static_cast<char*>(base) + guard + stack_bytes - colour;
  (void)HOSTXPU_STACK_REGISTER(static_cast<char*>(base) + guard, stack.sp);
  stack_mapped(stack);
  stack_handed_out(stack);
  return stack;
}

stack_pool::~stack_pool() {
  for (boost::context::stack_context& stack : free_) {
    stack_unmapping(stack);
    munmap(static_cast<char*>(stack.sp) - stack.size - page_bytes(), stack_bytes + page_bytes());
  }
}

}  // namespace detail
}  // namespace hostxpu
