#include <algorithm>
#include <mutex>

#include "hostxpu/trace.hpp"
#include "launch_record.hpp"

namespace hostxpu {

namespace {

constexpr size_t trace_capacity = 4096;

// A ring whose slots keep their strings' storage, so that recording a launch
// allocates nothing once the ring has gone round.
struct trace_ring {
  std::mutex mutex;
  std::vector<launch_trace_entry> slots;
  size_t next = 0;   // slot the next launch goes to
  size_t count = 0;  // entries held, at most trace_capacity
};

trace_ring& ring() {
  static trace_ring* r = new trace_ring;  // outlives every queue, also at exit
  return *r;
}

}  // namespace

namespace detail {

void record_launch(const sycl::detail::kernel_launch& launch) {
  trace_ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.slots.size() < trace_capacity) r.slots.resize(trace_capacity);
  launch_trace_entry& e = r.slots[r.next];
  e.kernel_name.assign(launch.kernel_name);
  e.global_size = launch.global_size;
  e.local_size = launch.local_size;
  e.offset = launch.offset;
  const sycl::detail::code_location& where = launch.location;
  e.file.assign(where.fileName() ? where.fileName() : "");
  e.function.assign(where.functionName() ? where.functionName() : "");
  // g++ names a function template's instance with its arguments ("f<double>");
  // the trace keeps the function's own name, as SYCL compilers report it.
  if (!e.function.empty() && e.function.back() == '>')
    e.function.erase(std::min(e.function.find('<'), e.function.size()));
  e.line = where.lineNumber();
  e.column = where.columnNumber();
  r.next = (r.next + 1) % trace_capacity;
  if (r.count < trace_capacity) ++r.count;
}

}  // namespace detail

std::vector<launch_trace_entry> launch_trace() {
  trace_ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<launch_trace_entry> out;
  out.reserve(r.count);
  const size_t first = (r.next + trace_capacity - r.count) % trace_capacity;
  for (size_t i = 0; i < r.count; ++i) out.push_back(r.slots[(first + i) % trace_capacity]);
  return out;
}

void clear_launch_trace() {
  trace_ring& r = ring();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.next = 0;
  r.count = 0;
}

}  // namespace hostxpu
