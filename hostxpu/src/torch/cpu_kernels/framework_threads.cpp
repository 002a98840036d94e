// One policy for the cores that the executor's workers (the kernels, and the
// device's matrix products) and the framework's OpenMP team (the CPU
// operators that the fallback calls) share.
//
// Which threads compute an operator follows from the operator and its sizes
// alone, never from the clock: the framework splits a reduction by its thread
// count, so a count chosen by when the operator runs would give other bits
// from run to run. An operator on XPU tensors runs on the calling thread
// alone unless its work pays for the team's spinning: from 128 Ki elements
// for one that computes, from 4 Mi for one that only moves elements (cat,
// index_select, copies). Then it has the team as the framework gives it, and
// launches in the next 10 ms leave the team's cores to it (leave_cores_until:
// that moves only the kernels' groups between threads, whose results do not
// depend on it). Operators on CPU tensors are never touched.
//
// After each parallel region the team spins for about 8 ms (GNU OpenMP's
// default of 300,000 pauses) on the cores it used; a kernel thread sharing a
// core with a spinning thread is descheduled in the middle of its group, and
// the whole launch waits for that group. So the operators between a decoding
// step's launches must not wake the team: its vectors of 4,096 or 11,008
// elements, a prompt's 8 rows of them (88 Ki), the softmax over contexts of
// up to 4,095 tokens, and the key/value cache's `cat` while the cache holds
// under 4 Mi elements (up to 1,023 tokens of 4,096; the team takes a cache of
// 1,024) all run alone.
//
// Measured here (15 cores, 7 framework threads, 14 executor threads):
// - a decoding step of bench/bench_decode.py took 22-27 ms with the team for
//   every operator, 16-18 ms with the framework at one thread, and its 15
//   single-row launches alone 11 ms (at commit cc96622);
// - on the CPU in float, one thread against the team: cat of 128 Ki elements
//   0.05 against 0.03 ms, so a copy gains little from the team;
// - bench_decode.py's table of half operators on XPU tensors, alone against
//   with the team: add of 128 Ki elements 0.42-0.50 against 0.08-0.14 ms,
//   silu 0.13-0.26 against 0.05-0.09 ms, at 1 Mi add 3.2-4.0 against 0.35-0.62
//   ms; at 32 Ki the framework does not split the work at all.
#include "framework_threads.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hostxpu/shared_cores.hpp"

#include "tensor_arguments.hpp"

namespace hostxpu {
namespace detail {
namespace {

// How long the team spins after a parallel region before it sleeps, with a margin.
constexpr std::chrono::milliseconds team_spins{10};

// From these sizes on an operator keeps the team.
constexpr int64_t team_pays_from_elements = int64_t(128) << 10;
constexpr int64_t team_pays_for_moves_from = int64_t(4) << 20;

// Made at load: a child forked while another thread made it at first use
// would wait for it forever.
const char* const copy_operator = "aten::_copy_from";

// The operators that only move elements.
bool only_moves(const char* name) {
  for (const char* mover : {"aten::cat", "aten::index_select", copy_operator})
    if (std::strcmp(name, mover) == 0) return true;
  return false;
}

// The last operator's name is copied: an operator library may be unloaded.
struct last_operator {
  char name[128] = "";
  int threads = 0;
};
thread_local last_operator last;

void note_last(const char* name, int threads) {
  std::strncpy(last.name, name, sizeof last.name - 1);
  last.threads = threads;
}

// The framework's count as the outermost scope of this thread found it; 0
// outside any scope.
thread_local int outermost_threads = 0;

// Visits the tensors among the arguments that the operator reads (not its outputs).
template <typename Visit>
void for_each_read_tensor(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args, const Visit& visit) {
  const auto& arguments = op.schema().arguments();
  for (size_t i = 0; i < args.size() && i < arguments.size(); ++i) {
    if (is_written(arguments[i].alias_info())) continue;
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      if (t.defined()) visit(t);
    });
  }
}

int64_t largest(c10::ArrayRef<c10::IValue> values) {
  int64_t most = 0;
  for (const c10::IValue& value : values)
    for_each_tensor(value, [&](const at::Tensor& t) {
      if (t.defined()) most = std::max(most, t.numel());
    });
  return most;
}

// Whether the framework may split work of this size over a team of `threads`.
bool may_use_team(int threads, int64_t work) { return threads > 1 && work >= at::internal::GRAIN_SIZE; }

}  // namespace

// An operator's work is its largest operand, except for index_select, which
// reads the rows its indices pick, not the whole table (an embedding reads one
// row of it a token), and a convolution, which reads each input element once
// a weight of its channel: at stride 1 its multiply-adds (forward or backward,
// plain or transposed) are the input's elements times the weights over the
// input channels. Its operands alone would leave a network's first
// convolutions, of few channels and many multiply-adds, on one thread.
operator_work work_of(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args) {
  const std::string& name = op.schema().name();
  operator_work work{name.c_str()};
  const bool forward = name == "aten::convolution";
  if (forward || name == "aten::convolution_backward") {
    const at::Tensor& input = args[forward ? 0 : 1].toTensor();
    const at::Tensor& weight = args[forward ? 1 : 2].toTensor();
    const int64_t channels = input.dim() == weight.dim() ? input.size(1) : 0;
    if (channels > 0) {
      work.elements = input.numel() / channels * weight.numel();
      return work;
    }
  }
  if (name != "aten::index_select") {  // most operators: nothing kept but a count
    for_each_read_tensor(op, args, [&](const at::Tensor& t) { work.elements = std::max(work.elements, t.numel()); });
    return work;
  }
  std::vector<at::Tensor> read;
  for_each_read_tensor(op, args, [&](const at::Tensor& t) { read.push_back(t); });
  if (read.size() == 2 && read[0].dim() > 0) {
    const at::Tensor& table = read[0];
    const int64_t dim = c10::maybe_wrap_dim(args[1].toInt(), table.dim());
    const int64_t row = table.size(dim) == 0 ? 0 : table.numel() / table.size(dim);
    work.elements = read[1].numel() * row;
    return work;
  }
  for (const at::Tensor& t : read) work.elements = std::max(work.elements, t.numel());
  return work;
}

operator_work work_of_copy(const at::Tensor& from, const at::Tensor& to) {
  operator_work work{copy_operator};
  work.elements = std::max(from.numel(), to.numel());
  return work;
}

framework_threads_scope::framework_threads_scope(const operator_work& work)
    : outermost_(outermost_threads == 0), largest_(work.elements) {
  if (outermost_) outermost_threads = at::get_num_threads();
  const int framework = outermost_threads;
  const int64_t pays_from = only_moves(work.name) ? team_pays_for_moves_from : team_pays_from_elements;
  used_ = framework > 1 && work.elements < pays_from ? 1 : framework;
  note_last(work.name, used_);
  const int current = at::get_num_threads();
  if (used_ != current) {
    restore_ = current;
    omp_set_num_threads(used_);  // the framework's parallel_for and OpenBLAS read it, per thread
  }
  // Executor threads spinning for the next launch would take the team's cores.
  if (may_use_team(used_, largest_)) rest_idle_threads();
}

framework_threads_scope::~framework_threads_scope() {
  // A count that the operator's own code set (torch.set_num_threads in a
  // Python kernel) is the user's, and stays.
  if (restore_ != 0 && at::get_num_threads() == used_) omp_set_num_threads(restore_);
  if (outermost_) outermost_threads = 0;
  if (may_use_team(used_, largest_))
    leave_cores_until(std::chrono::steady_clock::now() + team_spins, unsigned(used_ - 1));
}

void framework_threads_scope::ran(c10::ArrayRef<c10::IValue> results) {
  largest_ = std::max(largest_, largest(results));
}

std::pair<std::string, int> framework_threads_of_last_operator() { return {last.name, last.threads}; }

}  // namespace detail
}  // namespace hostxpu
