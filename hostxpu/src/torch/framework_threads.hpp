// Which threads run an operator on XPU tensors: the framework's intra-op team
// or the calling thread alone (see framework_threads.cpp for the policy and
// its measurements).
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace hostxpu {
namespace detail {

// What an operator does, counted from its arguments before it runs.
struct operator_work {
  const std::string* name;    // the operator's, for the tests
  int64_t elements = 0;       // of the tensors it reads in full
  int64_t multiply_adds = 0;  // of a matrix product; 0 for any other operator
};

operator_work work_of(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args);
operator_work work_of_copy(const at::Tensor& from, const at::Tensor& to);

// For the lifetime of the scope, the calling thread runs the framework's
// operators with the threads the policy gives `work`; then, if they may have
// used the team, launches leave its cores to it while it spins.
class framework_threads_scope {
 public:
  explicit framework_threads_scope(const operator_work& work);
  ~framework_threads_scope();
  framework_threads_scope(const framework_threads_scope&) = delete;
  framework_threads_scope& operator=(const framework_threads_scope&) = delete;

  // With the elements of its largest result too, once the operator has run.
  void ran(c10::ArrayRef<c10::IValue> results);

 private:
  int restore_ = 0;  // the thread's own count while the scope runs it alone; 0 otherwise
  int64_t largest_;  // what the team may have been given: elements or multiply-adds
};

// The name of the last operator on XPU tensors of this thread and the
// framework threads it was given (for the tests; "", 0 before any).
std::pair<std::string, int> framework_threads_of_last_operator();

// How long after a launch started an operator still counts as one of a run of
// launches (for the tests, which must not depend on the clock).
void set_run_of_launches_window(std::chrono::nanoseconds window);

}  // namespace detail
}  // namespace hostxpu
