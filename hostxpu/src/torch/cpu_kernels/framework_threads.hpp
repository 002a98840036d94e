// Which threads run an operator on XPU tensors: the framework's intra-op team
// or the calling thread alone (see framework_threads.cpp for the policy and
// its measurements).
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>

#include <cstdint>
#include <string>
#include <utility>

namespace hostxpu {
namespace detail {

// What an operator does, counted from its arguments before it runs.
struct operator_work {
  const char* name;          // the operator's, for the tests; lives as long as the call
  int64_t elements = 0;      // of the tensors it reads in full
};

operator_work work_of(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args);
operator_work work_of_copy(const at::Tensor& from, const at::Tensor& to);

// For the lifetime of the scope, the calling thread runs the framework's
// operators with the threads the policy gives `work`; then, if they may have
// used the team, launches leave its cores to it while it spins. Scopes nest
// (an operator whose CPU kernel runs further operators): each follows the
// policy with the count the outermost one found.
class framework_threads_scope {
 public:
  explicit framework_threads_scope(const operator_work& work);
  ~framework_threads_scope();
  framework_threads_scope(const framework_threads_scope&) = delete;
  framework_threads_scope& operator=(const framework_threads_scope&) = delete;

  // With the elements of its largest result too, once the operator has run.
  void ran(c10::ArrayRef<c10::IValue> results);

 private:
  bool outermost_;
  int used_;          // the threads the operator runs with
  int restore_ = 0;   // the count before this scope set used_; 0 if it set none
  int64_t largest_;   // elements the team may have been given
};

// The name of the last operator on XPU tensors of this thread and the
// framework threads it was given (for the tests; "", 0 before any).
std::pair<std::string, int> framework_threads_of_last_operator();

}  // namespace detail
}  // namespace hostxpu
