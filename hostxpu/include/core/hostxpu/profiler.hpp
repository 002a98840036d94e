// The profiler log filled by xpu::profiler_record, for C++ and Python.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hostxpu {

struct profiler_entry {
  std::string label;
  std::string kernel_name;
  uint64_t start_ns;  // steady clock; 0 while the kernel has not completed
  uint64_t end_ns;
  bool complete;
};

// Oldest first; only the last 4096 records are kept.
std::vector<profiler_entry> profiler_log();
void clear_profiler_log();

}  // namespace hostxpu
