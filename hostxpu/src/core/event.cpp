#include "sycl/event.hpp"

#include <chrono>

#include "event_impl.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

uint64_t event_impl::now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

namespace {
const std::shared_ptr<event_impl>& completed_event() {
  static const std::shared_ptr<event_impl> impl = [] {
    auto e = std::make_shared<event_impl>();
    e->mark_empty_complete();
    return e;
  }();
  return impl;
}

// Made at load: a child forked while another thread made it would wait for
// that thread forever.
const bool completed_event_made = [] {
  completed_event();
  return true;
}();
}  // namespace

}  // namespace detail

event::event() : impl_(detail::completed_event()) {}

// An event built from no state behaves as the completed event.
static detail::event_impl& state_of(const std::shared_ptr<detail::event_impl>& impl) {
  return impl ? *impl : *detail::completed_event();
}

void event::wait() const { state_of(impl_).wait(); }
bool event::is_complete() const { return state_of(impl_).is_complete(); }
uint64_t event::start_time_ns() const { return state_of(impl_).start_ns(); }
uint64_t event::end_time_ns() const { return state_of(impl_).end_ns(); }
const std::string& event::kernel_name() const { return state_of(impl_).kernel_name(); }

}  // namespace _V1
}  // namespace sycl
