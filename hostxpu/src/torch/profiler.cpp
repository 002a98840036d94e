// The profiler log behind xpu::profiler_record.
#include "hostxpu/profiler.hpp"

#include <deque>
#include <mutex>
#include <utility>

#include "xpu/profiler.hpp"

namespace hostxpu {
namespace {

// When full, the log drops its oldest record: the 4097th pushes out the first.
constexpr size_t log_capacity = 4096;

struct record {
  std::string label;
  sycl::event event;  // read when the log is read, so times appear once known
};

struct log_state {
  std::mutex mutex;
  std::deque<record> records;
};

log_state& state() {
  // Never deleted, so a thread that still records during static destruction finds a live mutex and
  // deque.
  static auto* s = new log_state;
  return *s;
}

}  // namespace

std::vector<profiler_entry> profiler_log() {
  std::deque<record> records;
  {
    log_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Copied under the lock and examined after its release, so querying up to 4096 events doesn't
    // hold up threads that are recording.
    records = s.records;
  }
  std::vector<profiler_entry> log;
  log.reserve(records.size());
  for (const record& r : records) {
    // Asked once per event, so the flag and both times agree even if the event completes
    // meanwhile; an incomplete one reports 0 for both.
    const bool complete = r.event.is_complete();
    log.push_back({r.label, r.event.kernel_name(), complete ? r.event.start_time_ns() : 0,
                   complete ? r.event.end_time_ns() : 0, complete});
  }
  return log;
}

void clear_profiler_log() {
  log_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
}

}  // namespace hostxpu

namespace xpu {

void profiler_record(std::string label, sycl::event& event) {
  hostxpu::log_state& s = hostxpu::state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.push_back({std::move(label), event});
  if (s.records.size() > hostxpu::log_capacity) s.records.pop_front();
}

}  // namespace xpu
