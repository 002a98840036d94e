// Runs the work-items of one work-group, or a contiguous range of them, on the
// calling thread.
//
// Items run one after another in ascending local id on the thread's own
// stack. Only when an item reaches the barrier does it get parked, and the next
// item starts on another fiber; when the last item arrives, the parked ones
// resume in ascending local id (the last one after them). A group whose items
// never reach a barrier costs no switch. Fibers outlive groups and launches: a
// fiber whose item has finished waits, idle, to start the next item that needs
// one, so a barrier costs two switches per item and no fiber set-up.
//
// A shared_group is run by several threads at once, each taking chunks of
// consecutive items as long as there are any; the last of a thread's items to
// arrive at a barrier, once no chunk is left, waits until the whole group has
// arrived before the thread's parked items resume.
#pragma once
#include <boost/context/fiber.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "shared_group.hpp"
#include "stack_pool.hpp"
#include "sycl/detail/group_context.hpp"
#include "sycl/detail/launch.hpp"

namespace hostxpu {
namespace detail {

// The barrier and the helpers of a switch are inlined into their callers: every
// call level between an item and its switch is a return that the CPU
// mispredicts when the item resumes.
#define HOSTXPU_SWITCH_PATH __attribute__((always_inline)) inline

class group_runner {
 public:
  // The runner of the calling thread, created on first use.
  static group_runner& of_this_thread();
  // Makes the calling thread's runner now, while memory is still to be had.
  // A thread that runs kernels calls it as it starts: a thread's thread-local
  // blocks are allocated at its first use of them, and glibc ends the process
  // when that allocation fails, where a failed launch only reports an error.
  // If memory is short already, the first launch makes it and reports that.
  static void prepare_this_thread() noexcept;

  group_runner();
  ~group_runner();
  group_runner(const group_runner&) = delete;
  group_runner& operator=(const group_runner&) = delete;

  // Runs the whole group.
  void run(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
           size_t group_range, size_t offset);
  // Runs the chunks of a group that other threads run too that this thread
  // can claim before the group's first barrier (none if none are left).
  void run_shared(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
                  size_t group_range, size_t offset, shared_group& shared);

  HOSTXPU_SWITCH_PATH void barrier();

 private:
  using fiber = boost::context::fiber;

  void start(const sycl::detail::host_kernel_base& kernel, size_t group, size_t local_size,
             size_t group_range, size_t offset, shared_group* shared);
  // Whether an item is left to start: in the current chunk, or in one claimed now.
  HOSTXPU_SWITCH_PATH bool fresh_item();
  void run_fresh_items();
  // Returns once every item of a shared group has arrived at the barrier this
  // thread's items have all reached.
  __attribute__((noinline)) void wait_for_group();
  void fiber_main();
  // Makes sure `count` idle fibers are there; throws sycl::runtime_error when
  // their stacks cannot be mapped.
  __attribute__((noinline, cold)) void reserve_fibers(size_t count);
  HOSTXPU_SWITCH_PATH fiber idle_fiber();
  // Where a context goes that has finished its item: the next released item,
  // or back to the group's owner once every item has finished.
  HOSTXPU_SWITCH_PATH fiber next_after_finish();
  HOSTXPU_SWITCH_PATH uint32_t take_ready();
  HOSTXPU_SWITCH_PATH void switch_to(fiber&& target, fiber* park);
  HOSTXPU_SWITCH_PATH void keep_caller(fiber&& caller);
  [[noreturn]] static void diverged();

  // The launch.
  const sycl::detail::host_kernel_base* kernel_ = nullptr;
  size_t group_ = 0, local_size_ = 0, group_range_ = 0, offset_ = 0;

  shared_group* shared_ = nullptr;  // when other threads run the group's other items
  size_t barriers_ = 0;             // barriers the items have passed
  bool chunks_gone_ = false;        // no chunk of the group is left to claim

  // The thread's progress through its items.
  sycl::detail::item_cursor items_;
  size_t arrived_ = 0;  // items waiting at the current barrier
  std::vector<fiber> parked_;      // by local id: a suspended item's context
  std::vector<uint32_t> waiting_;  // at the barrier, in arrival (= ascending) order
  std::vector<uint32_t> ready_;    // released, to resume in this order
  size_t ready_head_ = 0;
  fiber owner_;  // the thread's own context, waiting for the group's end
  fiber* park_ = nullptr;  // where the next context to run stores the one that left

  struct free_deleter {
    void operator()(unsigned char* p) const noexcept { std::free(p); }
  };
  stack_pool stacks_;
  std::vector<fiber> idle_;  // fibers without an item; before stacks_ goes, they unwind
  std::unique_ptr<unsigned char[], free_deleter> slm_;
  sycl::detail::group_context context_;
};

}  // namespace detail
}  // namespace hostxpu
