// In-order asynchronous queue. submit() runs the command group at once on
// the calling thread and enqueues its one command; commands run in order on
// the executor, after the call has returned.
#pragma once
#include <memory>

#include "sycl/detail/code_location.hpp"
#include "sycl/event.hpp"
#include "sycl/handler.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {
class queue_impl;
}

class queue {
 public:
  queue();

  template <typename CommandGroup>
  event submit(CommandGroup command_group,
               const detail::code_location& location = detail::code_location::current()) {
    detail::tls_code_loc_t scope(location);
    handler h(scope.query());
    command_group(h);
    return enqueue(h);
  }

  // Blocks until every command submitted so far has completed.
  void wait();

  // The event of the last command submitted; a completed event if none.
  event ext_oneapi_get_last_event() const;

  bool operator==(const queue& other) const { return impl_ == other.impl_; }
  bool operator!=(const queue& other) const { return impl_ != other.impl_; }

 private:
  event enqueue(handler& h);
  std::shared_ptr<detail::queue_impl> impl_;
};

}  // namespace _V1
}  // namespace sycl
