#include "group_runner.hpp"

#include <cxxabi.h>
#include <immintrin.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "fiber_sanitizer.hpp"
#include "sycl/exception.hpp"

namespace hostxpu {
namespace detail {

namespace {
thread_local group_runner* tls_runner = nullptr;
thread_local sycl::detail::group_context* tls_group = nullptr;

// Publishes the running group to the ESIMD calls of its items.
struct running_group {
  running_group(group_runner* runner, sycl::detail::group_context* group) {
    tls_runner = runner;
    tls_group = group;
  }
  ~running_group() {
    tls_runner = nullptr;
    tls_group = nullptr;
  }
};
}  // namespace

group_runner& group_runner::of_this_thread() {
  // A thread's first throw makes its exception state, which lives in the C++
  // runtime's thread-local block; glibc ends the process when that block
  // cannot be allocated. A kernel that runs out of memory throws, so the
  // state is made with the runner, before the thread runs any kernel.
  // (Volatile, as the runtime declares the call free of side effects.)
  static thread_local void* volatile exception_state = abi::__cxa_get_globals();
  (void)exception_state;
  static thread_local group_runner runner;
  return runner;
}

void group_runner::prepare_this_thread() noexcept {
  try {
    of_this_thread();
  } catch (const std::exception&) {
  }
}

group_runner::group_runner()
    : slm_(static_cast<unsigned char*>(std::aligned_alloc(64, sycl::detail::max_slm_bytes))) {
  if (!slm_)
    throw sycl::runtime_error("hostxpu: no memory for a thread's shared local memory",
                              sycl::detail::out_of_host_memory);
  context_.slm = slm_.get();
}

group_runner::~group_runner() { end_fibers(idle_); }

void group_runner::run(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
                       size_t group_range, size_t offset) {
  context_.slm_size.store(0, std::memory_order_relaxed);
  start(kernel, group, local_size, group_range, offset, nullptr);
}

void group_runner::run_shared(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
                              size_t group_range, size_t offset, shared_group& shared) {
  start(kernel, group, local_size, group_range, offset, &shared);
  if (items_.started > 0) shared.finished.fetch_add(items_.started, std::memory_order_acq_rel);
}

void group_runner::start(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
                         size_t group_range, size_t offset, shared_group* shared) {
  kernel_ = &kernel;
  group_ = group;
  local_size_ = local_size;
  group_range_ = group_range;
  offset_ = offset;
  shared_ = shared;
  // A whole group is one chunk; a shared one starts with none and claims them.
  items_ = sycl::detail::item_cursor{};
  items_.end = shared ? 0 : local_size;
  chunks_gone_ = false;
  barriers_ = 0;
  arrived_ = 0;
  waiting_.clear();
  ready_.clear();
  ready_head_ = 0;

  running_group publish(this, shared ? &shared->context : &context_);
  run_fresh_items();
  if (items_.finished < items_.started) {
    // Items are parked at a barrier or released from it: run them, and come
    // back here when the last one has finished.
    const uint32_t id = take_ready();
    switch_to(std::move(parked_[id]), &owner_);
  }
}

bool group_runner::fresh_item() {
  if (items_.next < items_.end) return true;
  if (!shared_ || chunks_gone_) return false;
  // Once none is left, every later look stays here: the counter's cache line
  // is contended by all the group's threads.
  if (shared_->launch_failed->load(std::memory_order_relaxed) ||
      shared_->next_chunk.load(std::memory_order_relaxed) >= shared_->chunks) {
    chunks_gone_ = true;
    return false;
  }
  const size_t chunk = shared_->next_chunk.fetch_add(1, std::memory_order_relaxed);
  if (chunk >= shared_->chunks) {
    chunks_gone_ = true;
    return false;
  }
  items_.next = chunk * local_size_ / shared_->chunks;
  items_.end = (chunk + 1) * local_size_ / shared_->chunks;
  return true;
}

void group_runner::run_fresh_items() {
  while (fresh_item()) kernel_->run_items(items_, group_, local_size_, group_range_, offset_);
}

void group_runner::fiber_main() {
  for (;;) {
    run_fresh_items();
    // Hand over to whoever is next and wait, idle, for a new item.
    fiber next = next_after_finish();
    idle_.emplace_back();
    switch_to(std::move(next), &idle_.back());
  }
}

// At the first arrival at a group's first barrier, on the thread's own stack,
// so that a failure leaves through the item that called the barrier: each item
// not started yet may need a fiber, and no fiber is created past this point.
void group_runner::reserve_fibers(size_t count) {
  if (idle_.size() >= count) return;
  stacks_.reserve(count - idle_.size());
  idle_.reserve(count);
  while (idle_.size() < count) {
    fiber_creation annotate;
    idle_.emplace_back(std::allocator_arg, pooled_stack{&stacks_}, [this](fiber&& caller) {
      fiber_started();
      keep_caller(std::move(caller));
      try {
        fiber_main();
      } catch (const boost::context::detail::forced_unwind&) {
        throw;  // the runner is destroying its idle fibers
      } catch (...) {
        std::fprintf(stderr, "hostxpu: a work-item threw an exception after a barrier; a kernel "
                             "cannot throw\n");
        std::abort();
      }
      return fiber();  // not reached: idle fibers end by unwinding with the runner
    });
  }
}

boost::context::fiber group_runner::idle_fiber() {
  if (idle_.empty()) diverged();
  fiber f = std::move(idle_.back());
  idle_.pop_back();
  return f;
}

boost::context::fiber group_runner::next_after_finish() {
  if (ready_head_ < ready_.size()) {
    const uint32_t id = take_ready();
    return std::move(parked_[id]);
  }
  if (items_.finished == items_.started) return std::move(owner_);  // and no fresh item: run_fresh_items ran out
  diverged();
}

uint32_t group_runner::take_ready() {
  if (ready_head_ == ready_.size()) diverged();
  items_.current = ready_[ready_head_++];
  return items_.current;
}

// A plain jump: whoever runs next stores the context that left in the slot it
// named, right where it comes back to life.
void group_runner::switch_to(fiber&& target, fiber* park) {
  park_ = park;
  fiber_switch annotate(target);
  fiber caller = std::move(target).resume();
  annotate.landed();
  keep_caller(std::move(caller));
}

void group_runner::keep_caller(fiber&& caller) { *park_ = std::move(caller); }

void group_runner::barrier() {
  const uint32_t me = items_.current;
  // Items released from the last barrier that have not arrived at this one yet.
  const bool to_arrive = ++arrived_ < items_.started;
  if (to_arrive || fresh_item()) {
    if (parked_.size() < local_size_) parked_.resize(local_size_);
    waiting_.push_back(me);
    if (!to_arrive) {
      if (arrived_ == 1) reserve_fibers(local_size_ - items_.started);
      switch_to(idle_fiber(), &parked_[me]);
    } else {
      const uint32_t id = take_ready();
      switch_to(std::move(parked_[id]), &parked_[me]);
    }
  } else {
    // The last arrival releases the barrier, once the other threads' items
    // have arrived too.
    if (shared_) wait_for_group();
    arrived_ = 0;
    ready_.swap(waiting_);
    waiting_.clear();
    ready_head_ = 0;
    if (!ready_.empty()) {
      ready_.push_back(me);
      const uint32_t id = take_ready();
      switch_to(std::move(parked_[id]), &parked_[me]);
    }
  }
  items_.current = me;
}

void group_runner::wait_for_group() {
  shared_group& group = *shared_;
  const size_t mine = items_.started, complete = ++barriers_ * local_size_;
  if (group.arrived.fetch_add(mine, std::memory_order_acq_rel) + mine >= complete) return;
  const auto arrived = [&] { return group.arrived.load(std::memory_order_acquire) >= complete; };
  // The other threads are running their items; yield only if one of them
  // seems to have lost its CPU.
  for (unsigned i = 1;; ++i) {
    if (arrived()) return;
    if (group.launch_failed->load(std::memory_order_relaxed)) return;
    // A thread whose items have all returned: read the count again, since the
    // barrier may have completed and let them return meanwhile.
    if (group.finished.load(std::memory_order_acquire) > 0 && !arrived()) diverged();
    if (i < 1u << 14)
      _mm_pause();
    else
      sched_yield();
  }
}

void group_runner::diverged() {
  std::fprintf(stderr,
               "hostxpu: a work-item finished while others of its group wait at a barrier; "
               "every work-item of a group must reach each barrier\n");
  std::abort();
}

}  // namespace detail
}  // namespace hostxpu

namespace sycl {
inline namespace _V1 {
namespace detail {

group_context& current_group() {
  if (!hostxpu::detail::tls_group) {
    std::fprintf(stderr, "hostxpu: shared local memory used outside a kernel\n");
    std::abort();
  }
  return *hostxpu::detail::tls_group;
}

void group_barrier() {
  if (!hostxpu::detail::tls_runner) {
    std::fprintf(stderr, "hostxpu: barrier() called outside a kernel\n");
    std::abort();
  }
  hostxpu::detail::tls_runner->barrier();
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
