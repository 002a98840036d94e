// One policy for the cores that the executor's workers (the kernels) and the
// framework's OpenMP team (its CPU operators, which the fallback calls, and
// through the OpenMP build of OpenBLAS its matrix products) share.
//
// After each parallel region the team spins for about 8 ms (GNU OpenMP's
// default of 300,000 pauses) on the cores it used; a kernel thread sharing a
// core with a spinning thread is descheduled in the middle of its group, and
// the whole launch waits for that group. So an operator on XPU tensors that
// comes in a run of launches (a decoding step: 15 single-row launches, and
// between them vectors of 4,096 or 11,008 elements, the key/value cache's
// `cat` of up to a few hundred thousand) runs on the calling thread alone,
// unless its work pays for the team's spinning: then it keeps the team, and
// the launches in the next 10 ms leave the team's cores to it
// (leave_cores_until). Outside a run of launches (no launch for 10 ms) an
// operator has the team as the framework gives it: its spinning costs no
// kernel. Operators on CPU tensors are never touched.
//
// Measured here (15 cores, 7 framework threads, 14 executor threads):
// - a decoding step of bench/bench_decode.py took 22-27 ms with the team for
//   every operator, 16-18 ms with the framework at one thread, and its 15
//   single-row launches alone 11 ms;
// - on the CPU in float, one thread against the team: silu 1 ms against
//   0.2 ms at 1 Mi elements and 4.3 against 1.1 ms at 4 Mi; add 0.22 against
//   0.04 ms at 1 Mi and 2.9 against 0.19 ms at 4 Mi; cat of 128 Ki elements
//   0.05 against 0.03 ms. Below 4 Mi elements what the team saves is less
//   than what its spinning costs the launches after it;
// - a matrix product of 16 Mi multiply-adds takes about 2 ms on one thread.
#include "framework_threads.hpp"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "hostxpu/shared_cores.hpp"

#include "tensor_arguments.hpp"

namespace hostxpu {
namespace detail {
namespace {

// How long the team spins after a parallel region before it sleeps, with a margin.
constexpr std::chrono::milliseconds team_spins{10};

// From these sizes on an operator in a run of launches keeps the team.
constexpr int64_t team_pays_from_elements = int64_t(4) << 20;
constexpr int64_t team_pays_from_multiply_adds = int64_t(16) << 20;

std::atomic<int64_t> run_of_launches_ns{std::chrono::nanoseconds(team_spins).count()};

struct last_operator {
  const std::string* name = nullptr;
  int threads = 0;
};
thread_local last_operator last;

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

// How an operator's work is counted: by its largest operand, except for
//  - products of the last two operands: mm, bmm, mv, dot, and those adding to
//    a tensor first (addmm, baddbmm, addbmm, addmv), by their multiply-adds too;
//  - operators that read some rows of their first operand, by the rows the
//    indices pick, not the whole table (an embedding reads one row of it a token).
enum class work_kind { largest_operand, matrix_product, rows_by_index };

work_kind kind_of(const std::string& name) {
  static const char* const products[] = {"aten::mm",      "aten::bmm",    "aten::addmm", "aten::baddbmm",
                                         "aten::addbmm",  "aten::addmv",  "aten::mv",    "aten::dot",
                                         "aten::vdot"};
  if (std::any_of(std::begin(products), std::end(products), [&](const char* p) { return name == p; }))
    return work_kind::matrix_product;
  if (name == "aten::index_select" || name == "aten::embedding") return work_kind::rows_by_index;
  return work_kind::largest_operand;
}

int64_t largest(c10::ArrayRef<c10::IValue> values) {
  int64_t most = 0;
  for (const c10::IValue& value : values)
    for_each_tensor(value, [&](const at::Tensor& t) {
      if (t.defined()) most = std::max(most, t.numel());
    });
  return most;
}

bool in_run_of_launches() {
  const auto since = std::chrono::steady_clock::now() - last_launch_start();
  return since < std::chrono::nanoseconds(run_of_launches_ns.load(std::memory_order_relaxed));
}

bool pays_for_team(const operator_work& work) {
  return work.elements >= team_pays_from_elements || work.multiply_adds >= team_pays_from_multiply_adds;
}

// Whether the framework may split work of this size over its team.
bool may_use_team(int64_t work) {
  return at::get_num_threads() > 1 && work >= at::internal::GRAIN_SIZE;
}

}  // namespace

operator_work work_of(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args) {
  const std::string& name = op.schema().name();
  operator_work work{&name};
  const work_kind kind = kind_of(name);
  if (kind == work_kind::largest_operand) {  // most operators: nothing kept but a count
    for_each_read_tensor(op, args, [&](const at::Tensor& t) { work.elements = std::max(work.elements, t.numel()); });
    return work;
  }
  std::vector<at::Tensor> read;
  for_each_read_tensor(op, args, [&](const at::Tensor& t) { read.push_back(t); });
  if (kind == work_kind::rows_by_index && read.size() == 2 && read[0].dim() > 0) {
    const at::Tensor& table = read[0];
    const int64_t dim = name == "aten::embedding" ? 0 : c10::maybe_wrap_dim(args[1].toInt(), table.dim());
    const int64_t row = table.size(dim) == 0 ? 0 : table.numel() / table.size(dim);
    work.elements = read[1].numel() * row;
    return work;
  }
  for (const at::Tensor& t : read) work.elements = std::max(work.elements, t.numel());
  if (kind == work_kind::matrix_product && read.size() >= 2) {
    const at::Tensor& a = read[read.size() - 2];
    const at::Tensor& b = read[read.size() - 1];
    work.multiply_adds = a.numel() * (b.dim() >= 2 ? b.size(-1) : 1);
  }
  return work;
}

operator_work work_of_copy(const at::Tensor& from, const at::Tensor& to) {
  static const std::string copy = "aten::_copy_from";
  operator_work work{&copy};
  work.elements = std::max(from.numel(), to.numel());
  return work;
}

framework_threads_scope::framework_threads_scope(const operator_work& work)
    : largest_(std::max(work.elements, work.multiply_adds)) {
  const int threads = at::get_num_threads();  // also sets this thread's count up, once
  if (threads > 1 && !pays_for_team(work) && in_run_of_launches()) {
    restore_ = threads;
    omp_set_num_threads(1);  // the framework's parallel_for and OpenBLAS read it, per thread
    last = {work.name, 1};
    return;
  }
  last = {work.name, threads};
  // Executor threads spinning for the next launch would take the team's cores.
  if (may_use_team(largest_)) rest_idle_threads();
}

framework_threads_scope::~framework_threads_scope() {
  if (restore_ != 0) {
    omp_set_num_threads(restore_);
    return;
  }
  if (may_use_team(largest_))
    leave_cores_until(std::chrono::steady_clock::now() + team_spins, unsigned(at::get_num_threads() - 1));
}

void framework_threads_scope::ran(c10::ArrayRef<c10::IValue> results) {
  largest_ = std::max(largest_, largest(results));
}

std::pair<std::string, int> framework_threads_of_last_operator() {
  return {last.name ? *last.name : std::string(), last.threads};
}

void set_run_of_launches_window(std::chrono::nanoseconds window) {
  run_of_launches_ns.store(window.count(), std::memory_order_relaxed);
}

}  // namespace detail
}  // namespace hostxpu
