// The launch trace: every kernel launch enqueued on any queue, with its range
// and the source location of its submission. For tests and tools.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace hostxpu {

struct launch_trace_entry {
  std::string kernel_name;
  size_t global_size, local_size, offset;
  std::string file, function;
  unsigned long line, column;
};

// Oldest first; only the most recent 4096 launches are kept.
std::vector<launch_trace_entry> launch_trace();
void clear_launch_trace();

}  // namespace hostxpu
