// The in-order queue: submitted commands go to a dispatcher thread of the
// queue, which runs them one after another on the executor.
#include "sycl/queue.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "event_impl.hpp"
#include "executor.hpp"
#include "launch_record.hpp"
#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

struct command {
  std::optional<kernel_launch> launch;  // none: a command group without an action
  std::shared_ptr<event_impl> event;
};

// Shared by the queue and its dispatcher thread, which keeps running the
// commands submitted before the queue was destroyed.
struct queue_state {
  std::mutex mutex;
  std::vector<command> pending;
  std::shared_ptr<event_impl> last_event;
  bool dispatcher_started = false;
  std::atomic<uint64_t> submitted{0};
  std::atomic<bool> closed{false};
  hostxpu::detail::wait_point wake;
};

void dispatch(std::shared_ptr<queue_state> state) {
  std::vector<command> batch;
  uint64_t done = 0;
  for (;;) {
    state->wake.wait([&] { return state->submitted.load() != done || state->closed.load(); },
                     hostxpu::detail::spin::next_command);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      batch.swap(state->pending);
      if (batch.empty() && state->closed.load()) return;
    }
    for (command& c : batch) {
      c.event->mark_started();
      if (c.launch) hostxpu::detail::run_launch(*c.launch);
      c.launch.reset();  // the kernel object goes before the event completes
      c.event->mark_complete();
    }
    done += batch.size();
    batch.clear();
  }
}

}  // namespace

class queue_impl {
 public:
  queue_impl() : state_(std::make_shared<queue_state>()) {}
  ~queue_impl() {
    state_->closed.store(true);
    state_->wake.notify_all();
  }

  event push(std::optional<kernel_launch>&& launch) {
    auto ev = std::make_shared<event_impl>(launch ? launch->kernel_name : std::string());
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->pending.push_back(command{std::move(launch), ev});
      state_->last_event = ev;
      if (!state_->dispatcher_started) {
        std::thread(dispatch, state_).detach();
        state_->dispatcher_started = true;
      }
    }
    state_->submitted.fetch_add(1);
    state_->wake.notify_all();
    return event(ev);
  }

  event last_event() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->last_event ? event(state_->last_event) : event();
  }

 private:
  std::shared_ptr<queue_state> state_;
};

}  // namespace detail

queue::queue() : impl_(std::make_shared<detail::queue_impl>()) {}

event queue::enqueue(handler& h) {
  std::optional<detail::kernel_launch>& launch = h.command();
  if (launch) hostxpu::detail::record_launch(*launch);
  return impl_->push(std::move(launch));
}

void queue::wait() { impl_->last_event().wait(); }

event queue::ext_oneapi_get_last_event() const { return impl_->last_event(); }

}  // namespace _V1
}  // namespace sycl
