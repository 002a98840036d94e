// The profiler log behind xpu::profiler_record. It needs nothing of PyTorch,
// so it lives in the core and the PyTorch-free build has it too.
#include "hostxpu/profiler.hpp"

#include "bounded_log.hpp"
#include "forked_child.hpp"
#include "xpu/profiler.hpp"

namespace hostxpu {
namespace {

struct record {
  std::string label;
  sycl::event event;  // read when the log is read, so times appear once known
};

using profiler_records = detail::bounded_log<record, 4096>;

profiler_records& records() {
  static auto* log = new profiler_records;  // outlives every queue, also at exit
  return *log;
}

// Made at load, so that no fork finds its initialisation under way.
const bool profiler_lock_held_across_fork = [] {
  detail::hold_across_fork(records().mutex(), "profiler log");
  return true;
}();

}  // namespace

std::vector<profiler_entry> profiler_log() {
  const std::vector<record> held = records().snapshot();
  std::vector<profiler_entry> log;
  log.reserve(held.size());
  for (const record& r : held) {
    const bool complete = r.event.is_complete();
    log.push_back({r.label, r.event.kernel_name(), complete ? r.event.start_time_ns() : 0,
                   complete ? r.event.end_time_ns() : 0, complete});
  }
  return log;
}

void clear_profiler_log() { records().clear(); }

}  // namespace hostxpu

namespace xpu {

void profiler_record(std::string label, sycl::event& event) {
  hostxpu::records().record([&](hostxpu::record& r) {
    r.label.assign(label);
    r.event = event;
  });
}

}  // namespace xpu
