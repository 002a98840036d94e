// The one command a handler records: an nd-range kernel launch with its own
// copy of the kernel object.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "sycl/detail/code_location.hpp"
#include "sycl/range.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

// The work-items of a group that a thread is to start, shared by the executor
// and the kernel's loop over them.
struct item_cursor {
  size_t next = 0, end = 0;  // local ids of the current chunk not started yet
  size_t started = 0;        // items of the group this thread has started
  size_t finished = 0;       // of those, the ones that have returned
  uint32_t current = 0;      // local id of the running item
};

// Type-erased kernel object.
class host_kernel_base {
 public:
  virtual ~host_kernel_base() = default;
  // Runs the items cursor.next, cursor.next + 1, ... of `group` while the
  // cursor has any: an item that waits at a barrier may have the next ones
  // started elsewhere meanwhile, so the cursor is read again after each.
  virtual void run_items(item_cursor& cursor, size_t group, size_t local_range, size_t group_range,
                         size_t offset) const = 0;
};

// The loop over the items is the kernel's own, so that the compiler inlines
// the kernel into it: an item that has nothing to do costs a few cycles.
template <typename Kernel>
class host_kernel final : public host_kernel_base {
 public:
  explicit host_kernel(const Kernel& kernel) : kernel_(kernel) {}
  void run_items(item_cursor& cursor, size_t group, size_t local_range, size_t group_range,
                 size_t offset) const override {
    while (cursor.next < cursor.end) {
      const size_t id = cursor.next++;
      cursor.current = uint32_t(id);
      ++cursor.started;
      kernel_(nd_item<1>(group, id, local_range, group_range, offset));
      ++cursor.finished;
    }
  }

 private:
  Kernel kernel_;
};

// SYCL names an unnamed kernel after the type of its function object. Made
// anew for each launch, which copied it anyway, rather than kept in a static
// made at the kernel's first launch: a child forked while another thread made
// that static would wait for it forever at its own first launch of the kernel.
template <typename Kernel>
std::string kernel_name_of() {
  return std::string("_ZTS") + typeid(Kernel).name();
}

struct kernel_launch {
  size_t global_size = 0;
  size_t local_size = 0;
  size_t offset = 0;
  std::string kernel_name;
  std::shared_ptr<const host_kernel_base> kernel;
  code_location location;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
