// Tells AddressSanitizer and ThreadSanitizer about the switches between a
// thread's own stack and the fiber stacks its work-items run on.
//
// Without it ASan takes every frame for one on the thread's stack: it
// unpoisons the wrong range when an exception unwinds a fiber, leaves the
// poison of abandoned frames on stacks that are used again, and mixes up the
// fake stacks of its use-after-return detection. TSan keeps a context (a call
// stack and a clock) per thread: told of nothing, it would take the items of
// one thread, which leave and resume each other's frames, for one flow of
// calls, and its call stack would unwind below its start. Each pooled stack
// that runs a fiber gets a TSan fiber context of its own, and every switch is
// announced right before its jump, from code inlined into the function that
// jumps, so that no call is entered in one context and left in another.
//
// Everything here compiles to nothing without the sanitizers.
#pragma once
#include <boost/context/fiber.hpp>
#include <boost/context/stack_context.hpp>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOSTXPU_FIBER_SANITIZER 1
#include <cstdint>
#include <cstring>
#include <map>

#if defined(BOOST_USE_UCONTEXT) || defined(BOOST_USE_WINFIB)
#error "the switches are followed for fcontext fibers only"
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace hostxpu {
namespace detail {

#if defined(HOSTXPU_FIBER_SANITIZER)

// Announces a switch before the jump: inlined into the function that jumps.
#define HOSTXPU_ANNOUNCES_SWITCH __attribute__((always_inline)) inline

namespace fiber_sanitizer {

struct stack_range {
  const void* bottom = nullptr;
  size_t size = 0;
  void* tsan_context = nullptr;  // of the fiber running on it, once there is one
};

// The fiber stacks mapped by this thread, by top address, and the thread's own
// stack. A plain pointer, so that it outlives the thread's other objects: the
// map goes with the last stack.
struct thread_stacks {
  std::map<uintptr_t, stack_range> fibers;
  stack_range own;
};
inline thread_local thread_stacks* stacks = nullptr;

inline stack_range* fiber_stack_at(uintptr_t address) {
  if (!stacks) return nullptr;
  const auto it = stacks->fibers.upper_bound(address);
  return it != stacks->fibers.end() && uintptr_t(it->second.bottom) <= address ? &it->second : nullptr;
}

// Of a suspended context: a Boost.Context (fcontext) fiber is the stack
// pointer it was saved at, inside the stack it runs on.
inline stack_range stack_of(const boost::context::fiber& context) {
  static_assert(sizeof(context) == sizeof(void*), "fcontext fibers only");
  uintptr_t saved_sp;
  std::memcpy(&saved_sp, &context, sizeof saved_sp);
  if (const stack_range* fiber = fiber_stack_at(saved_sp)) return *fiber;
  return stacks ? stacks->own : stack_range{};
}

#if defined(__SANITIZE_THREAD__)
// The stack a fiber being created is given, for its context.
inline thread_local const void* last_handed_out = nullptr;

HOSTXPU_ANNOUNCES_SWITCH void tsan_switch(void* context) { __tsan_switch_to_fiber(context, 0); }
#else
HOSTXPU_ANNOUNCES_SWITCH void tsan_switch(void*) {}
#endif

#if defined(__SANITIZE_ADDRESS__)
// The fake stack (of stack-use-after-return detection) of a fiber that has
// jumped back to its destroyer for good, for the destroyer to free.
inline thread_local void* ended_fake_stack = nullptr;

// After a jump: `left` is the context that jumped here.
inline void arrived(void* fake_stack) {
  stack_range left;
  __sanitizer_finish_switch_fiber(fake_stack, &left.bottom, &left.size);
  // The first jump of a thread leaves its own stack.
  if (stacks && !fiber_stack_at(uintptr_t(left.bottom))) {
    stacks->own.bottom = left.bottom;
    stacks->own.size = left.size;
  }
}
#endif

}  // namespace fiber_sanitizer

// One jump, from where it is made (and where the context comes back) to `target`.
class fiber_switch {
 public:
  HOSTXPU_ANNOUNCES_SWITCH explicit fiber_switch(const boost::context::fiber& target) {
    const fiber_sanitizer::stack_range to = fiber_sanitizer::stack_of(target);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(&fake_stack_, to.bottom, to.size);
#endif
    fiber_sanitizer::tsan_switch(to.tsan_context);
  }
  fiber_switch(const fiber_switch&) = delete;
  fiber_switch& operator=(const fiber_switch&) = delete;

  // The context is back here.
  void landed() {
#if defined(__SANITIZE_ADDRESS__)
    fiber_sanitizer::arrived(fake_stack_);
#endif
    landed_ = true;
  }

  // Not landed: the suspended context is being destroyed, unwinding its
  // fiber, which then jumps back to its destroyer for good. The frames still
  // to unwind may live on the fiber's fake stack: it is not freed here.
  ~fiber_switch() {
#if defined(__SANITIZE_ADDRESS__)
    if (landed_) return;
    fiber_sanitizer::stack_range destroyer;
    __sanitizer_finish_switch_fiber(fake_stack_, &destroyer.bottom, &destroyer.size);
    __sanitizer_start_switch_fiber(&fiber_sanitizer::ended_fake_stack, destroyer.bottom,
                                   destroyer.size);
#endif
  }

 private:
  void* fake_stack_ = nullptr;
  bool landed_ = false;
};

// First thing on a new fiber.
inline void fiber_started() {
#if defined(__SANITIZE_ADDRESS__)
  fiber_sanitizer::arrived(nullptr);
#endif
}

// Around the creation of a fiber, whose entry jumps to the new stack and back
// at once. For ASan its first frames must not take room on the creator's fake
// stack, which may be gone before them: fake stacks are off while a switch is
// under way, so this is a switch to where the thread is now. For TSan the
// creation runs in the new fiber's context, where the entry's frame stays.
class fiber_creation {
 public:
  HOSTXPU_ANNOUNCES_SWITCH fiber_creation() {
#if defined(__SANITIZE_ADDRESS__)
    fiber_sanitizer::stack_range here;  // read through a switch to nowhere
    __sanitizer_start_switch_fiber(&fake_stack_, nullptr, 0);
    __sanitizer_finish_switch_fiber(fake_stack_, &here.bottom, &here.size);
    __sanitizer_start_switch_fiber(&fake_stack_, here.bottom, here.size);
#endif
#if defined(__SANITIZE_THREAD__)
    creator_ = __tsan_get_current_fiber();
    created_ = __tsan_create_fiber(0);
    fiber_sanitizer::tsan_switch(created_);
#endif
  }
  fiber_creation(const fiber_creation&) = delete;
  fiber_creation& operator=(const fiber_creation&) = delete;
  HOSTXPU_ANNOUNCES_SWITCH ~fiber_creation() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake_stack_, nullptr, nullptr);
#endif
#if defined(__SANITIZE_THREAD__)
    fiber_sanitizer::tsan_switch(creator_);
    using fiber_sanitizer::last_handed_out;
    if (fiber_sanitizer::stack_range* stack = fiber_sanitizer::fiber_stack_at(uintptr_t(last_handed_out)))
      stack->tsan_context = created_;
    else
      __tsan_destroy_fiber(created_);  // no fiber was made
    last_handed_out = nullptr;
#endif
  }

 private:
  void* fake_stack_ = nullptr;
  void* creator_ = nullptr;
  void* created_ = nullptr;
};

#if defined(__SANITIZE_ADDRESS__)
// Only the running context's fake stack can be freed: the ended fiber's is made
// the thread's for a moment.
inline void free_ended_fake_stack(fiber_sanitizer::stack_range own) {
  void* const ended = fiber_sanitizer::ended_fake_stack;
  if (!ended) return;
  fiber_sanitizer::ended_fake_stack = nullptr;
  void* mine;
  __sanitizer_start_switch_fiber(&mine, own.bottom, own.size);
  __sanitizer_finish_switch_fiber(ended, nullptr, nullptr);
  __sanitizer_start_switch_fiber(nullptr, own.bottom, own.size);
  __sanitizer_finish_switch_fiber(mine, nullptr, nullptr);
}
#endif

// Destroys idle fibers one at a time, each one's unwinding a round trip, after
// which the fiber jumps back here without announcing it. Meanwhile ASan's idea
// of the stack the thread is on lags behind (it is the thread's own while the
// exception that unwinds a fiber is in flight, the fiber's as the fiber jumps
// back for good), and LeakSanitizer scans only that one: a leak check at exit,
// as a detached thread ends, must see both.
template <typename Fibers>
void end_fibers(Fibers& fibers) {
  using namespace fiber_sanitizer;
  if (fibers.empty()) return;
  const stack_range own = stacks->own;
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(own.bottom, own.size);
#endif
  for (boost::context::fiber& f : fibers) {
    const stack_range stack = stack_of(f);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_register_root_region(stack.bottom, stack.size);
#endif
    fiber_switch to_its_end(f);
    { boost::context::fiber ending = std::move(f); }
    tsan_switch(own.tsan_context);
    to_its_end.landed();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(stack.bottom, stack.size);
    free_ended_fake_stack(own);
#endif
  }
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(own.bottom, own.size);
#endif
}

// A pooled stack: the fresh one may carry the poison of an earlier mapping at
// its addresses, the reused one that of frames its last fiber never returned from.
inline void stack_handed_out(const boost::context::stack_context& stack) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
#if defined(__SANITIZE_THREAD__)
  fiber_sanitizer::last_handed_out = static_cast<char*>(stack.sp) - 1;
#endif
}

// On the thread's own stack, where the thread's own TSan context is current.
inline void stack_mapped(const boost::context::stack_context& stack) {
  using namespace fiber_sanitizer;
  if (!stacks) {
    stacks = new thread_stacks;
#if defined(__SANITIZE_THREAD__)
    stacks->own.tsan_context = __tsan_get_current_fiber();
#endif
  }
  stacks->fibers[uintptr_t(stack.sp)] = stack_range{static_cast<char*>(stack.sp) - stack.size, stack.size};
}

// Leaves no poison behind for the next mapping at these addresses.
inline void stack_unmapping(const boost::context::stack_context& stack) {
  using namespace fiber_sanitizer;
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(stack.sp) - stack.size, stack.size);
#endif
  if (!stacks) return;
#if defined(__SANITIZE_THREAD__)
  if (stack_range* range = fiber_stack_at(uintptr_t(stack.sp) - 1); range && range->tsan_context)
    __tsan_destroy_fiber(range->tsan_context);
#endif
  stacks->fibers.erase(uintptr_t(stack.sp));
  if (stacks->fibers.empty()) {
    delete stacks;
    stacks = nullptr;
  }
}

#undef HOSTXPU_ANNOUNCES_SWITCH

#else

class fiber_switch {
 public:
  explicit fiber_switch(const boost::context::fiber&) {}
  void landed() {}
};
inline void fiber_started() {}
struct fiber_creation {};
template <typename Fibers>
void end_fibers(Fibers&) {}
inline void stack_handed_out(const boost::context::stack_context&) {}
inline void stack_mapped(const boost::context::stack_context&) {}
inline void stack_unmapping(const boost::context::stack_context&) {}

#endif

}  // namespace detail
}  // namespace hostxpu
