// The launch trace behind hostxpu::launch_trace, filled by every queue.
#include <algorithm>

#include "hostxpu/trace.hpp"
#include "bounded_log.hpp"
#include "forked_child.hpp"
#include "launch_record.hpp"

namespace hostxpu {

namespace {

using trace_log = detail::bounded_log<launch_trace_entry, 4096>;

trace_log& launches() {
  static trace_log* log = new trace_log;  // outlives every queue, also at exit
  return *log;
}

// Made at load, so that no fork finds its initialisation under way.
const bool trace_lock_held_across_fork = [] {
  detail::hold_across_fork(launches().mutex(), "launch trace");
  return true;
}();

}  // namespace

namespace detail {

void record_launch(const sycl::detail::kernel_launch& launch) {
  launches().record([&](launch_trace_entry& e) {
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
  });
}

}  // namespace detail

std::vector<launch_trace_entry> launch_trace() { return launches().snapshot(); }

void clear_launch_trace() { launches().clear(); }

}  // namespace hostxpu
