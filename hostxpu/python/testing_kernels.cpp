// Test kernels, submitted the way the module submits its own: through the
// framework's device-guard registry, the stream's queue and the profiler.
#include "testing_kernels.hpp"

#include <c10/core/impl/DeviceGuardImplInterface.h>
#include <torch/extension.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "../src/core/testing_hooks.hpp"
#include "../src/torch/cpu_kernels/framework_threads.hpp"
#include "hostxpu/half_conversion.hpp"
#include "stream_type.hpp"
#include "sycl/sycl.hpp"
#include "xpu/profiler.hpp"
#include "xpu/stream.hpp"

namespace {

// 64 work-items in groups of 32 make two whole groups, as the handler's range check needs: it
// refuses a global size that is not a multiple of the local one. Both values are also exported to
// Python at the end of the module setup, so tests need not repeat them.
constexpr size_t test_global_size = 64;
constexpr size_t test_local_size = 32;

// The queue of the device's current stream (index -1: the current device's).
sycl::queue& current_queue_of(c10::Device device) {
  const c10::impl::DeviceGuardImplInterface* xpu =
      c10::impl::getDeviceGuardImpl(c10::DeviceType::XPU);
  return xpu::get_queue_from_stream(xpu->getStream(device));
}

// The checks run on the submitting thread before anything is queued, so a wrong tensor raises in
// the caller instead of failing a launch later. Contiguity is what lets the kernels walk the data
// with a plain index from 0 to numel() - 1.
float* float_data(const at::Tensor& tensor, const char* name) {
  TORCH_CHECK(tensor.is_xpu() && tensor.scalar_type() == at::kFloat && tensor.is_contiguous(), name,
              " must be a contiguous float32 XPU tensor");
  return tensor.data_ptr<float>();
}

// Work-item 0 waits `delay_ms`, then does all the work, so the kernel is
// still running for a while after the call returns.
template <typename Work>
void submit(const at::Tensor& on, int64_t delay_ms, Work work) {
  // The command group may capture by reference because the queue runs it before submit() returns.
  // The kernel inside must capture by value: it runs on the executor after the call, when this
  // function's locals are gone.
  sycl::event event = current_queue_of(on.device()).submit([&](sycl::handler& h) {
    h.parallel_for(sycl::nd_range<1>(test_global_size, test_local_size),
                   [=](sycl::nd_item<1> item) {
                     // The other 63 items return at once, so `work` runs once per launch and needs
                     // no synchronisation between items.
                     if (item.get_global_id(0) != 0) return;
                     std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                     work();
                   });
  });
  xpu::profiler_record("hostxpu_testing", event);
}

void fill(const at::Tensor& tensor, double value, int64_t delay_ms) {
  float* data = float_data(tensor, "tensor");
  const int64_t n = tensor.numel();
  // Narrowed once here, so the kernel captures a plain float. With an empty tensor the loop stores
  // nothing, but the launch is still queued, because its range does not depend on numel().
  const float v = float(value);
  submit(tensor, delay_ms, [=] {
    for (int64_t i = 0; i < n; ++i) data[i] = v;
  });
}

// dst[0] = src[0] + ... + src[count - 1]; a count past src's end over-reads.
void sum_into(const at::Tensor& src, const at::Tensor& dst, int64_t count, int64_t delay_ms) {
  const float* in = float_data(src, "src");
  float* out = float_data(dst, "dst");
  // The kernel goes to the current stream of src's device; dst only receives the result and needs
  // room for one element. Adding in index order in single precision keeps the rounding repeatable:
  // {1, 2, 3} with count 3 stores 6, and count 0 stores 0.
  submit(src, delay_ms, [=] {
    float sum = 0;
    for (int64_t i = 0; i < count; ++i) sum += in[i];
    out[0] = sum;
  });
}

// A kernel whose first work-item throws: its launch fails.
void fail(const at::Tensor& on, const std::string& what) {
  // The message is copied into the kernel because the caller's string may be gone by the time it
  // throws. `on` only selects the queue, so its type and layout are not checked.
  submit(on, 0, [what] { throw std::runtime_error(what); });
}

// A kernel that holds the current stream of a device until the gate opens,
// so that everything queued behind it is still pending.
class stalled_stream {
 public:
  explicit stalled_stream(c10::Device device) : device_(device) {}
  // Opens the gate even if __exit__ was never called, so that the executor is not left waiting on
  // it.
  ~stalled_stream() { release(); }

  void enter() {
    // A fresh gate for each entry, since an opened gate never closes again. The kernel holds its
    // own reference, so the gate outlives this object if the kernel is still leaving wait().
    gate_ = std::make_shared<gate>();
    current_queue_of(device_).submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(1, 1), [g = gate_](sycl::nd_item<1>) { g->wait(); });
    });
  }

  void release() {
    // There is no gate before enter(). Opening one twice, from __exit__ and then the destructor,
    // changes nothing.
    if (gate_) gate_->open();
  }

 private:
  struct gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool is_open = false;
    void wait() {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a gate opened before the kernel started, where no notification would
      // follow, as well as spurious wake-ups.
      opened.wait(lock, [&] { return is_open; });
    }
    void open() {
      {
        // Setting the flag under the mutex keeps it from changing between the waiter's test and
        // its sleep, which would lose the notification.
        std::lock_guard<std::mutex> lock(mutex);
        is_open = true;
      }
      opened.notify_all();
    }
  };

  c10::Device device_;
  std::shared_ptr<gate> gate_;
};

}  // namespace

void add_testing_module(pybind11::module_& parent) {
  namespace py = pybind11;
  py::module_ m = parent.def_submodule("_testing", "Test kernels; not for use outside the tests.");
  m.def("fill_", &fill, py::arg("tensor"), py::arg("value"), py::arg("delay_ms") = 0,
        "Queues a kernel on the tensor's current stream that fills it with `value` after `delay_ms`.");
  m.def(
      "sum_", [](const at::Tensor& src, const at::Tensor& dst, int64_t delay_ms) {
        sum_into(src, dst, src.numel(), delay_ms);
      },
      py::arg("src"), py::arg("dst"), py::arg("delay_ms") = 0,
      "Queues a kernel that stores the sum of src in dst[0] after `delay_ms`.");
  m.def("fail_", &fail, py::arg("tensor"), py::arg("what"),
        "Queues a kernel on the tensor's current stream whose launch fails with `what`.");
  m.def(
      "over_read", [](const at::Tensor& src, const at::Tensor& dst) {
        sum_into(src, dst, src.numel() + 1, 0);
      },
      py::arg("src"), py::arg("dst"),
      "Like sum_, but reads one element past the end of src.");
  m.def(
      "read_now", [](const at::Tensor& tensor) {
        float_data(tensor, "tensor");
        at::Tensor copy = at::empty(tensor.sizes(), at::kFloat);
        // Copies directly on the calling thread, so a fill_ that is still delayed in the queue
        // does not show in the result.
        std::memcpy(copy.data_ptr<float>(), tensor.data_ptr<float>(), tensor.numel() * sizeof(float));
        return copy;
      },
      py::arg("tensor"), "A CPU copy of the tensor's memory as it is now, without waiting for any queue.");
  // The volatile access makes the load really happen at that address.
  m.def(
      "read_float_at", [](uintptr_t address) { return *reinterpret_cast<const volatile float*>(address); },
      py::arg("address"), "Reads the float at a raw address.");
  // __exit__ accepts the exception arguments and returns None, so an exception raised in the with
  // block still propagates.
  py::class_<stalled_stream>(m, "StalledStream")
      .def("__enter__", &stalled_stream::enter)
      .def("__exit__", [](stalled_stream& s, const py::args&) { s.release(); });
  m.def(
      "stalled_stream",
      [](int device) {
        return std::make_unique<stalled_stream>(c10::Device(c10::DeviceType::XPU, c10::DeviceIndex(device)));
      },
      py::arg("device") = -1,
      "Context manager: the current stream of the device (-1: the current one) runs nothing "
      "queued behind its start until it exits.");
  m.def(
      "convert", [](const at::Tensor& from) {
        TORCH_CHECK(from.device().is_cpu() && from.is_contiguous() &&
                        (from.scalar_type() == at::kHalf || from.scalar_type() == at::kFloat),
                    "convert takes a contiguous half or float CPU tensor");
        at::Tensor to = at::empty(from.sizes(), from.scalar_type() == at::kHalf ? at::kFloat : at::kHalf);
        // On false nothing was written, and `to` would be returned with uninitialised contents.
        TORCH_CHECK(hostxpu::detail::convert_elements(from, to), "convert: not converted");
        return to;
      },
      py::arg("tensor"), "The operator fallback's conversion of a half tensor to float, or of a float one to half.");
  m.def("framework_threads_of_last_operator", &hostxpu::detail::framework_threads_of_last_operator,
        "The name of the last operator on XPU tensors of this thread, and the framework threads it was given.");
  m.def("hold_pool_start", &hostxpu::testing::hold_pool_start,
        "The next start of the executor's thread pool stops inside its initialisation until "
        "open_pool_start() (or for 60 s).");
  // The wait can last 60 s, so the GIL is released to let other Python threads run, including one
  // that is to reach the pool's start.
  m.def(
      "wait_for_held_pool_start",
      [] {
        TORCH_CHECK(hostxpu::testing::wait_for_held_pool_start(), "no thread reached the pool's start within 60 s");
      },
      py::call_guard<py::gil_scoped_release>(), "Returns once a thread is held at the pool's start (60 s at most).");
  m.def("open_pool_start", &hostxpu::testing::open_pool_start);
  m.def(
      "hold_lock_across_next_fork",
      [](const std::string& name) {
        bool held = false;
        {
          // Released only around the blocking call; the GIL is held again before the check below
          // can raise.
          py::gil_scoped_release released;
          held = hostxpu::testing::hold_lock_across_next_fork(name);
        }
        TORCH_CHECK(held, "hold_lock_across_next_fork: no lock held across fork() is named '", name,
                    "', or it could not be taken within 60 s");
      },
      py::arg("name"),
      "A thread of its own holds the lock held across fork() of that name ('launch trace', 'half "
      "signatures', ...) until the next fork() has returned in the parent (or for 300 ms after it "
      "began, if it waits for the lock); returns once the lock is held.");
  m.def(
      "kept_failures", [](c10::Stream stream) { return hostxpu::testing::kept_failures(xpu::get_queue_from_stream(stream)); },
      py::arg("stream"), "How many failed launches the stream's queue keeps for their submitters' waits.");
  m.attr("global_size") = test_global_size;
  m.attr("local_size") = test_local_size;
}
