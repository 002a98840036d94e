// The in-order queue: submitted commands go to a dispatcher thread of the
// queue, which runs them one after another on the executor.
#include "sycl/queue.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "event_impl.hpp"
#include "kernel_names.hpp"
#include "run_launch.hpp"
#include "forked_child.hpp"
#include "group_runner.hpp"
#include "launch_record.hpp"
#include "wait_point.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

struct command {
  std::optional<kernel_launch> launch;  // none: a command group without an action
  std::shared_ptr<event_impl> event;
  uint64_t number;
  std::shared_ptr<const submitting_thread> submitter;
  failure_slot slot;  // a launch's, for its failure
};

// Shared by the queue and its dispatcher thread, which keeps running the
// commands submitted before the queue was destroyed.
struct queue_state {
  std::mutex mutex;
  std::vector<command> pending;
  std::shared_ptr<event_impl> last_event;
  uint64_t commands = 0;  // numbered so far
  const std::shared_ptr<queue_errors> errors = std::make_shared<queue_errors>();
  // Given back by the queue's thread after the launches that did not fail,
  // for later submissions to take: as many as were ever under way at once,
  // up to most_spare_slots.
  failure_slot spare_slots;
  bool dispatcher_started = false;
  std::atomic<uint64_t> submitted{0};
  std::atomic<bool> closed{false};
  hostxpu::detail::wait_point wake;
};

constexpr size_t most_spare_slots = 1024;

// The launch that failed, as the SYCL exception a wait raises. The kernel's
// SYCL name is what the launch trace holds; its readable form follows.
runtime_error failure_of_launch(const std::string& kernel) {
  const std::string readable = readable_kernel_name(kernel);
  const std::string what =
      "hostxpu: kernel " + kernel + (readable.empty() ? "" : " (" + readable + ")") + " could not run: ";
  try {
    throw;
  } catch (const exception& e) {
    return runtime_error(what + e.what(), e.get_cl_code());
  } catch (const std::bad_alloc& e) {
    return runtime_error(what + e.what(), out_of_host_memory);
  } catch (const std::exception& e) {
    return runtime_error(what + e.what(), out_of_resources);
  } catch (...) {
    return runtime_error(what + "unknown exception", out_of_resources);
  }
}

// Called in the handler of the launch's exception. Allocates only for the
// error's message, and when that fails the one made at load stands in: a
// launch often fails for want of memory, and an exception out of here would
// end the process.
void record_failure(queue_state& state, command& c) noexcept {
  std::shared_ptr<const runtime_error> error;
  try {
    error = std::make_shared<const runtime_error>(failure_of_launch(c.launch->kernel_name));
  } catch (...) {
    error = failure_without_memory();
  }
  c.event->set_failure(error);
  state.errors->record(c.slot, c.number, std::move(c.submitter), std::move(error));
}

// How the runtime fails. A launch runs after submit() has returned, so what
// goes wrong there is asynchronous: a resource it cannot get (work-item
// stacks, memory), or an exception out of the kernel, on this thread or on an
// executor worker (which hands it to the launch, see run_launch). It is
// recorded here, on its queue and its event, the command completes, and the
// queue goes on with the next one. The submitting thread's first wait that
// covers the command (the queue's wait(), an event wait, and so synchronize()
// and copies to the CPU), and every wait on its event, raise it as a
// sycl::runtime_error, RuntimeError in Python (see launch_failures.hpp).
// Whatever the failed launch's output holds is unspecified. Errors known at submission
// (the handler's checks, a queue thread that cannot start, a forked child)
// are thrown by submit() itself. The process is stopped (message, abort) only
// where the runtime's own invariants are broken, and for the programming
// errors that the platform's ESIMD emulation stops on (a misaligned block
// address, shared local memory out of its bounds, a barrier that not every
// work-item reaches): they happen inside a work-item, which after a barrier
// runs on a fiber that cannot hand an exception to its group.
void dispatch(std::shared_ptr<queue_state> state) {
  hostxpu::detail::group_runner::prepare_this_thread();  // it runs groups of its launches
  std::vector<command> batch;
  failure_slot spare;  // the slots of the last batch's launches that did not fail
  uint64_t done = 0;
  for (;;) {
    state->wake.wait([&] { return state->submitted.load() != done || state->closed.load(); },
                     hostxpu::detail::spin::next_command);
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      batch.swap(state->pending);
      state->spare_slots.splice(state->spare_slots.end(), spare);
      while (state->spare_slots.size() > most_spare_slots) state->spare_slots.pop_back();
      if (batch.empty() && state->closed.load()) return;
    }
    for (command& c : batch) {
      c.event->mark_started();
      if (c.launch) {
        try {
          hostxpu::detail::run_launch(*c.launch, c.event.get());
        } catch (...) {
          record_failure(*state, c);
        }
      }
      c.launch.reset();  // the kernel object goes before the event completes
      c.event->mark_complete();
      spare.splice(spare.end(), c.slot);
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
    // Marked before the lock is taken: a child forked while another thread
    // holds it knows itself forked and never takes it (see last_event too).
    hostxpu::detail::note_runtime_thread();
    const std::shared_ptr<submitting_thread>& submitter = this_submitting_thread();
    std::shared_ptr<event_impl> ev;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->dispatcher_started) start_dispatcher();
      const uint64_t number = state_->commands + 1;
      ev = std::make_shared<event_impl>(launch ? launch->kernel_name : std::string(), state_->errors, number);
      failure_slot slot = launch ? slot_from(state_->spare_slots) : failure_slot();
      state_->pending.push_back(command{std::move(launch), ev, number, submitter, std::move(slot)});
      state_->commands = number;
      state_->last_event = ev;
    }
    state_->submitted.fetch_add(1);
    state_->wake.notify_all();
    return event(ev);
  }

  // Null before the first submission.
  std::shared_ptr<event_impl> last_event() const {
    hostxpu::detail::check_not_forked_child();
    // Without a submission no thread has started, nor taken the lock: a child
    // forked from a parent that only read this queue takes it nowhere.
    if (state_->submitted.load() == 0) return nullptr;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->last_event;
  }

 private:
  // Before the first command is queued: a queue without its thread would
  // never run it.
  void start_dispatcher() {
    try {
      std::thread(dispatch, state_).detach();
    } catch (const std::system_error& e) {
      throw runtime_error(std::string("hostxpu: cannot start the thread of a queue: ") + e.what(),
                          out_of_resources);
    }
    state_->dispatcher_started = true;
  }

  std::shared_ptr<queue_state> state_;
};

}  // namespace detail

queue::queue() : impl_(std::make_shared<detail::queue_impl>()) {}

event queue::enqueue(handler& h) {
  // A forked child is refused before any lock is taken.
  hostxpu::detail::check_not_forked_child();
  std::optional<detail::kernel_launch>& launch = h.command();
  if (launch) hostxpu::detail::record_launch(*launch);
  return impl_->push(std::move(launch));
}

void detail::wait_gathering(const queue& q, std::vector<runtime_error>& raised) {
  q.ext_oneapi_get_last_event().impl()->wait_gathering(false, raised);
}

void queue::wait() {
  std::vector<runtime_error> raised;
  detail::wait_gathering(*this, raised);
  detail::raise_gathered(raised);
}

event queue::ext_oneapi_get_last_event() const {
  std::shared_ptr<detail::event_impl> last = impl_->last_event();
  return last ? event(std::move(last)) : event();
}

}  // namespace _V1
}  // namespace sycl
