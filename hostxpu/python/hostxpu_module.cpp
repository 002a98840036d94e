// The `hostxpu` Python module: devices, streams, synchronisation, the
// profiler log and the kernel launch trace. Importing it also provides
// `torch.xpu` with the same functions when the framework has none.
#include <pybind11/stl.h>
#include <torch/extension.h>

#include <string>

#include "device_arguments.hpp"
#include "hostxpu/device.hpp"
#include "hostxpu/executor_threads.hpp"
#include "hostxpu/profiler.hpp"
#include "hostxpu/trace.hpp"
#include "serialization.hpp"
#include "stream_type.hpp"
#ifdef HOSTXPU_TESTING
#include "testing_kernels.hpp"
#endif

namespace py = pybind11;

namespace {

// `with hostxpu.stream(s):` makes s current for its device and restores the previous stream.
// A context that was never entered restores nothing.
class stream_context {
 public:
  explicit stream_context(c10::Stream stream) : stream_(stream) {}
  // Runs on `with`; the stream it replaces is kept for exit(). The constructor changes nothing, so
  // a context may be created well before it is used.
  c10::Stream enter() {
    previous_ = hostxpu::set_current_stream(stream_);
    return stream_;
  }
  // Takes the three exception arguments Python passes and ignores them. It returns None, so an
  // exception raised in the `with` body goes on to the caller.
  void exit(const py::args&) {
    if (previous_) hostxpu::set_current_stream(*previous_);
    // Forgetting the stream makes a second exit without a new enter do nothing.
    previous_.reset();
  }

 private:
  c10::Stream stream_;
  // Empty except between enter() and exit().
  c10::optional<c10::Stream> previous_;
};

}  // namespace

PYBIND11_MODULE(hostxpu, m) {
  m.doc() = "The host platform's XPU device: synchronisation, devices, streams and kernel traces.";

  m.def("device_count", &hostxpu::device_count, "Number of XPU devices (HOSTXPU_DEVICES, default 1).");
  m.def("is_available", [] { return hostxpu::device_count() > 0; });
  m.def("current_device", &hostxpu::current_device, "This thread's current XPU device.");
  m.def(
      "set_device",
      [](const py::object& device) {
        // None or "xpu" leave the current device, as torch.cuda.set_device does.
        const int64_t index = device_index(device);
        // An integer -1 does not get this far: device_index refuses it, and returns -1 for an
        // argument that names no index.
        if (index != -1) hostxpu::set_device(index);
      },
      py::arg("device"));
  m.def(
      "synchronize",
      [](const py::object& device) {
        // Read before the lock is released, because it inspects Python objects and may raise. The
        // result is -1 or below device_count(), so it fits an int.
        const int index = device_index(device);
        // Waiting with the interpreter lock held would stop the other Python threads for as long
        // as the device is busy.
        py::gil_scoped_release no_gil;
        hostxpu::synchronize(index);
      },
      py::arg("device") = py::none(), "Waits for all work queued on every stream of the device.");
  m.def("guard_pages_enabled", &hostxpu::guard_pages_enabled);
  m.def("executor_threads", &hostxpu::executor_thread_count, "Threads that run kernels (HOSTXPU_THREADS).");

  // Creates the Python type from which the returned c10::Stream values are built, so it has to run
  // before current_stream, default_stream or set_stream is called.
  add_stream_type(m);
  m.def(
      "current_stream", [](const py::object& device) { return hostxpu::current_stream(device_index(device)); },
      py::arg("device") = py::none());
  m.def(
      "default_stream", [](const py::object& device) { return hostxpu::default_stream(device_index(device)); },
      py::arg("device") = py::none());
  // Bound directly: the type caster turns the argument into a c10::Stream and the previous stream
  // into a new hostxpu.Stream.
  m.def("set_stream", &hostxpu::set_current_stream, py::arg("stream"),
        "Makes the stream current for its device on this thread; returns the previous one.");
  // Has no constructor for Python; instances come from stream() below.
  py::class_<stream_context>(m, "StreamContext")
      .def("__enter__", &stream_context::enter)
      .def("__exit__", &stream_context::exit);
  // The current stream stays as it is until the returned context is entered.
  m.def(
      "stream", [](c10::Stream s) { return stream_context(s); }, py::arg("stream"),
      "Context manager that makes the stream current for its device.");

  // The fields are read-only attributes, so a script can inspect an entry but not change it.
  py::class_<hostxpu::profiler_entry>(m, "ProfilerEntry")
      .def_readonly("label", &hostxpu::profiler_entry::label)
      .def_readonly("kernel_name", &hostxpu::profiler_entry::kernel_name)
      .def_readonly("start_ns", &hostxpu::profiler_entry::start_ns)
      .def_readonly("end_ns", &hostxpu::profiler_entry::end_ns)
      .def_readonly("complete", &hostxpu::profiler_entry::complete)
      .def("__repr__", [](const hostxpu::profiler_entry& e) {
        return "<hostxpu.ProfilerEntry " + e.label + " " + e.kernel_name + ">";
      });
  m.def("profiler_log", &hostxpu::profiler_log, "Kernels reported to the profiler, oldest first.");
  m.def("clear_profiler_log", &hostxpu::clear_profiler_log);

  py::class_<hostxpu::launch_trace_entry>(m, "LaunchTraceEntry")
      .def_readonly("kernel_name", &hostxpu::launch_trace_entry::kernel_name)
      .def_readonly("global_size", &hostxpu::launch_trace_entry::global_size)
      .def_readonly("local_size", &hostxpu::launch_trace_entry::local_size)
      .def_readonly("offset", &hostxpu::launch_trace_entry::offset)
      .def_readonly("file", &hostxpu::launch_trace_entry::file)
      .def_readonly("function", &hostxpu::launch_trace_entry::function)
      .def_readonly("line", &hostxpu::launch_trace_entry::line)
      .def_readonly("column", &hostxpu::launch_trace_entry::column)
      .def("__repr__", [](const hostxpu::launch_trace_entry& e) {
        // Shows the global and the local size, not a number of groups: a launch of 64 items in
        // groups of 32 ends in "64/32".
        return "<hostxpu.LaunchTraceEntry " + e.kernel_name + " " + std::to_string(e.global_size) +
               "/" + std::to_string(e.local_size) + ">";
      });
  m.def("launch_trace", &hostxpu::launch_trace, "Kernel launches as enqueued, oldest first.");
  m.def("clear_launch_trace", &hostxpu::clear_launch_trace);

#ifdef HOSTXPU_TESTING
  add_testing_module(m);
#endif
  // Imports torch.serialization and copyreg, so importing this module changes how the whole
  // process saves, loads and pickles storages.
  register_serialization();

  py::module_ torch = py::module_::import("torch");
  // The framework refuses to register a name that torch already has, hence the test first. Where
  // torch.xpu exists it is left alone, and these functions are reached through hostxpu only.
  if (!py::hasattr(torch, "xpu")) torch.attr("_register_device_module")("xpu", m);
}
