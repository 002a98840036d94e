// Fiber stacks of one thread, mapped once and reused: a group's fibers take
// stacks here and give them back when they end. The stacks that one
// reservation asks for share one mapping, each with an inaccessible page below
// it, so a thread's stacks cost it one memory mapping where the kernel has
// guard regions (two per stack elsewhere).
#pragma once
#include <boost/context/stack_context.hpp>
#include <cstddef>
#include <vector>

namespace hostxpu {
namespace detail {

class stack_pool {
 public:
  // Usable bytes of each stack; a guard page below it faults on overflow.
  static constexpr size_t stack_bytes = 512 * 1024;

  stack_pool() = default;
  stack_pool(const stack_pool&) = delete;
  stack_pool& operator=(const stack_pool&) = delete;
  ~stack_pool();

  // Makes sure `count` stacks are free: maps the missing ones together, or
  // throws sycl::runtime_error and maps nothing.
  void reserve(size_t count);
  // A reserved stack; reserve() first.
  boost::context::stack_context allocate();
  void deallocate(boost::context::stack_context& stack) noexcept { free_.push_back(stack); }

 private:
  struct region {
    void* base;
    size_t bytes;
  };
  std::vector<boost::context::stack_context> free_;
  std::vector<region> regions_;
  size_t mapped_ = 0;
};

// The stack allocator handed to Boost.Context.
struct pooled_stack {
  stack_pool* pool;
  boost::context::stack_context allocate() { return pool->allocate(); }
  void deallocate(boost::context::stack_context& stack) noexcept { pool->deallocate(stack); }
};

}  // namespace detail
}  // namespace hostxpu
