// Half precision in the CPU fallback.
//
// Which operators go through single precision: those whose CPU kernel, called
// in half, refuses half. Mostly it says so with the framework's element-type
// dispatch error ("<kernel>" not implemented for 'Half'): the kernel's own
// statement that its type switch has no half case, so the rule needs no list
// of operators and follows the framework: an operator given a half kernel
// runs in half, bit for bit as on the CPU. A few kernels refuse half on the
// CPU alone with a check of their own; their messages are listed below
// (refusals_of_half_on_the_cpu). Either refusal comes after the argument
// checks and before any element is written (a structured kernel, or one of
// those checks, may only have resized its outputs, which the single-precision
// call resizes alike and then writes in full), so the failed attempt leaves
// nothing to undo.
//
// Raising that error costs milliseconds (the framework records a backtrace),
// so an operator overload is tried in half once per combination of element
// types of its arguments; once its single-precision computation has succeeded
// for that combination, later calls go to single precision at once. Within
// one combination the kernels choose between paths by size alone for shapes
// whose result needs no arithmetic (no elements, an empty sum), and those
// give the same values either way.
//
// The single-precision call sees every half tensor argument as a float copy
// (one per tensor, with the tensor's strides where it is dense, so the float
// kernels take the same paths as for float operands) and a half dtype
// argument as float. Afterwards every written half argument receives its
// copy's values, rounded to nearest, ties to even, once; a result that is a
// copy is returned as its half tensor, a fresh float result is rounded to
// half, and integer and boolean results are returned as computed.
// An operator without a float kernel either keeps the framework's own error.
#include "half_upcast.hpp"

#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <c10/core/Allocator.h>
#include <c10/core/impl/alloc_cpu.h>
#include <c10/util/Exception.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "../../core/forked_child.hpp"
#include "hostxpu/half_conversion.hpp"
#include "tensor_arguments.hpp"

namespace hostxpu {
namespace detail {
namespace {

bool is_half(const at::Tensor& t) { return t.defined() && t.scalar_type() == at::kHalf; }

bool is_dtype(const c10::Argument& argument) {
  const c10::TypePtr& type = argument.real_type();
  if (type->kind() == c10::TypeKind::ScalarTypeType) return true;
  return type->kind() == c10::TypeKind::OptionalType &&
         type->containedType(0)->kind() == c10::TypeKind::ScalarTypeType;
}

bool is_half_dtype(const c10::Argument& argument, const c10::IValue& value) {
  return is_dtype(argument) && value.isInt() && value.toInt() == static_cast<int64_t>(at::kHalf);
}

// The element-type dispatch error of a CPU kernel without a case for `type`.
bool lacks_kernel_for(const c10::Error& error, at::ScalarType type) {
  return error.msg().find(std::string("\" not implemented for '") + c10::toString(type) + "'") !=
         std::string::npos;
}

// CPU kernels that refuse half with a check of their own instead of the
// dispatch error. Each check refuses half on the CPU alone (the operator takes
// half on devices), so it says what the dispatch error says: no half version
// here. Found by calling in half on the CPU every operator a decoder or a
// sampler uses (embedding, norms, rotary embedding, attention products,
// softmax, activations, masks, argmax, topk, sort, cumsum, gather, scatter,
// random numbers, multinomial); only multinomial answered so. Whole messages,
// not a pattern: others that name half are no refusal of it (index_put_'s
// "... got Half for the destination and Long for the source") and keep
// their errors.
//   multinomial: the check follows the argument checks and the resizing of
//   the result, and precedes every draw from the generator, so the
//   single-precision call draws what a float call with that generator draws.
bool refused_half_on_the_cpu(const c10::Error& error) {
  static const char* const refusals_of_half_on_the_cpu[] = {
      "multinomial is not implemented for half on CPU",
  };
  for (const char* message : refusals_of_half_on_the_cpu)
    if (error.msg().rfind(message, 0) == 0) return true;
  return false;
}

// Whether a CPU kernel called in half has no half version.
bool refuses_half(const c10::Error& error) {
  return lacks_kernel_for(error, at::kHalf) || refused_half_on_the_cpu(error);
}

// The operator overload and the element types of its arguments, or "" when
// the call is not one to compute in single precision: no argument is half, or
// a floating-point tensor argument of another type takes part (a float or
// double operand next to half ones: converted, the call could no longer fail
// on the mixture as the framework's kernels do). Wrapped numbers, the Python
// scalars of a call, take no part in the result's type and do not count.
std::string upcast_signature(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args) {
  const c10::FunctionSchema& schema = op.schema();
  bool half = false;
  bool other_floating = false;
  for (size_t i = 0; i < args.size(); ++i) {
    half = half || is_half_dtype(schema.arguments()[i], args[i]);
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      if (!t.defined()) return;
      const at::ScalarType type = t.scalar_type();
      if (type == at::kHalf) {
        half = true;
      } else if ((at::isFloatingType(type) || at::isComplexType(type)) &&
                 !t.unsafeGetTensorImpl()->is_wrapped_number()) {
        other_floating = true;
      }
    });
  }
  if (!half || other_floating) return std::string();
  std::string signature = schema.name() + "." + schema.overload_name();
  for (size_t i = 0; i < args.size(); ++i) {
    signature += is_half_dtype(schema.arguments()[i], args[i]) ? 'h' : '|';
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      signature += t.defined() ? static_cast<char>('A' + static_cast<int>(t.scalar_type())) : '-';
    });
  }
  return signature;
}

class signature_set {
 public:
  std::mutex& mutex() { return mutex_; }
  bool contains(const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    return signatures_.count(signature) != 0;
  }
  void insert(const std::string& signature) {
    std::lock_guard<std::mutex> lock(mutex_);
    signatures_.insert(signature);
  }

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> signatures_;
};

// Never destroyed: operators may still run while the process exits.
signature_set& computed_in_single() {
  static signature_set* const signatures = new signature_set;
  return *signatures;
}

// Memory for the float copies. Those of a layer's weights take tens to
// hundreds of megabytes, and fresh pages for them cost more than the
// conversion itself (the system maps and clears every page), so the last few
// released blocks are kept for the next calls. A block goes back only when
// its storage is destroyed, whoever holds it by then.
class scratch_allocator final : public c10::Allocator {
 public:
  c10::DataPtr allocate(size_t bytes) const override {
    const c10::Device cpu(c10::DeviceType::CPU);
    if (bytes == 0) return c10::DataPtr(nullptr, cpu);
    block* b = take(bytes);
    if (b == nullptr) b = new block{c10::alloc_cpu(bytes), bytes};
    return {b->data, b, &give_back, cpu};
  }
  c10::DeleterFnPtr raw_deleter() const override { return nullptr; }
  static std::mutex& kept_blocks_mutex() { return released().mutex; }

 private:
  struct block {
    void* data;
    size_t bytes;
  };
  static constexpr size_t kept_blocks = 4;

  struct kept {
    std::mutex mutex;
    std::deque<block*> blocks;  // oldest release first
  };
  static kept& released() {
    static kept* const blocks = new kept;  // never destroyed, like the storages that return here
    return *blocks;
  }

  // The smallest kept block that holds `bytes`.
  static block* take(size_t bytes) {
    kept& k = released();
    std::lock_guard<std::mutex> lock(k.mutex);
    auto best = k.blocks.end();
    for (auto it = k.blocks.begin(); it != k.blocks.end(); ++it)
      if ((*it)->bytes >= bytes && (best == k.blocks.end() || (*it)->bytes < (*best)->bytes)) best = it;
    if (best == k.blocks.end()) return nullptr;
    block* b = *best;
    k.blocks.erase(best);
    return b;
  }

  static void give_back(void* context) {
    block* oldest = nullptr;
    {
      kept& k = released();
      std::lock_guard<std::mutex> lock(k.mutex);
      k.blocks.push_back(static_cast<block*>(context));
      if (k.blocks.size() > kept_blocks) {
        oldest = k.blocks.front();
        k.blocks.pop_front();
      }
    }
    if (oldest != nullptr) {
      c10::free_cpu(oldest->data);
      delete oldest;
    }
  }
};

scratch_allocator* scratch() {
  static scratch_allocator* const allocator = new scratch_allocator;
  return allocator;
}

// Made at load, and their locks held across fork(): a child forked before any
// thread of the device computes in half whatever its parent was doing.
const bool half_fallback_statics_made = [] {
  hold_across_fork(computed_in_single().mutex(), "half signatures");
  hold_across_fork(scratch_allocator::kept_blocks_mutex(), "half scratch blocks");
  scratch();
  return true;
}();

// The conversions of convert_elements give the framework's values with F16C
// instructions, two to three times as fast as the framework's own copy.

// A float tensor for the values of `half`, laid out as the framework's
// conversion lays it out: a dense tensor keeps its strides, any other gets
// the memory format its strides suggest.
at::Tensor single_copy(const at::Tensor& half) {
  const c10::DispatchKeySet cpu(c10::DispatchKey::CPU);
  at::Tensor single =
      half.is_non_overlapping_and_dense()
          ? at::detail::empty_strided_generic(half.sizes(), half.strides(), scratch(), cpu, at::kFloat)
          : at::detail::empty_generic(half.sizes(), scratch(), cpu, at::kFloat, half.suggest_memory_format());
  if (!convert_elements(half, single)) single.copy_(half);
  return single;
}

// A fresh float result as a half tensor, laid out as the framework's
// conversion lays it out.
at::Tensor rounded_to_half(const at::Tensor& single) {
  if (!single.is_non_overlapping_and_dense()) return single.to(at::kHalf);
  at::Tensor half = at::empty_strided(single.sizes(), single.strides(), single.options().dtype(at::kHalf));
  if (!convert_elements(single, half)) half.copy_(single);
  return half;
}

// The float copies of one call's half tensors.
class single_copies {
 public:
  at::Tensor of(const at::Tensor& half) {
    const auto found = by_half_.find(half.unsafeGetTensorImpl());
    if (found != by_half_.end()) return copies_[found->second].single;
    at::Tensor single = single_copy(half);
    by_half_.emplace(half.unsafeGetTensorImpl(), copies_.size());
    by_single_.emplace(single.unsafeGetTensorImpl(), copies_.size());
    copies_.push_back({half, single, single.sizes().vec(), single.strides().vec()});
    return single;
  }

  // The written half tensor takes what the kernel did to its copy.
  void round_into(const at::Tensor& half) {
    const auto found = by_half_.find(half.unsafeGetTensorImpl());
    if (found == by_half_.end()) return;
    const copy& c = copies_[found->second];
    if (c.single.sizes() != c.sizes || c.single.strides() != c.strides) {
      // The kernel resized its output, as it would have resized the half tensor.
      half.resize_(c.single.sizes());
      if (half.strides() != c.single.strides()) half.as_strided_(c.single.sizes(), c.single.strides());
    }
    if (!convert_elements(c.single, half)) half.copy_(c.single);
  }

  // The copy itself, if `t` is one, gives back its half tensor.
  const at::Tensor* half_of(const at::Tensor& t) const {
    const auto found = by_single_.find(t.unsafeGetTensorImpl());
    return found == by_single_.end() ? nullptr : &copies_[found->second].half;
  }

 private:
  struct copy {
    at::Tensor half;
    at::Tensor single;
    std::vector<int64_t> sizes;  // the copy's geometry before the call
    std::vector<int64_t> strides;
  };
  std::vector<copy> copies_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_half_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_single_;
};

void call_in_single(const c10::OperatorHandle& op, const std::vector<c10::IValue>& args,
                    torch::jit::Stack* stack) {
  const c10::FunctionSchema& schema = op.schema();
  single_copies copies;
  std::unordered_set<const c10::TensorImpl*> passed;  // the caller's own tensors
  for (size_t i = 0; i < args.size(); ++i) {
    if (is_half_dtype(schema.arguments()[i], args[i])) {
      stack->emplace_back(static_cast<int64_t>(at::kFloat));
      continue;
    }
    stack->push_back(map_tensors(args[i], [&](const at::Tensor& t) {
      if (t.defined()) passed.insert(t.unsafeGetTensorImpl());
      return is_half(t) ? copies.of(t) : t;
    }));
  }

  op.callBoxed(stack);

  for (size_t i = 0; i < args.size(); ++i) {
    if (!is_written(schema.arguments()[i].alias_info())) continue;
    for_each_tensor(args[i], [&](const at::Tensor& t) {
      if (is_half(t)) copies.round_into(t);
    });
  }
  const auto result_of = [&](const at::Tensor& t) -> at::Tensor {
    if (!t.defined()) return t;
    if (const at::Tensor* half = copies.half_of(t)) return *half;
    if (t.scalar_type() == at::kFloat && passed.count(t.unsafeGetTensorImpl()) == 0)
      return rounded_to_half(t);
    return t;
  };
  for (size_t i = stack->size() - schema.returns().size(); i < stack->size(); ++i)
    (*stack)[i] = map_tensors((*stack)[i], result_of);
}

}  // namespace

void call_cpu_kernel(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const size_t num_args = op.schema().arguments().size();
  const size_t first = stack->size() - num_args;
  const std::string signature = upcast_signature(op, torch::jit::last(*stack, num_args));
  if (signature.empty()) {
    op.callBoxed(stack);
    return;
  }
  const std::vector<c10::IValue> args(stack->begin() + first, stack->end());
  // The kernel may have taken its arguments off the stack before it raised.
  const auto restart = [&] { stack->erase(stack->begin() + std::min(first, stack->size()), stack->end()); };

  std::exception_ptr half_error;
  const bool known = computed_in_single().contains(signature);
  if (!known) {
    try {
      op.callBoxed(stack);
      return;
    } catch (const c10::Error& error) {
      if (!refuses_half(error)) throw;
      half_error = std::current_exception();
    }
  }
  restart();
  try {
    call_in_single(op, args, stack);
  } catch (const c10::Error& error) {
    if (!lacks_kernel_for(error, at::kFloat)) throw;
    if (half_error) std::rethrow_exception(half_error);
    // The framework's own error, or a half path of the kernel for these operands.
    restart();
    stack->insert(stack->end(), args.begin(), args.end());
    op.callBoxed(stack);
    return;
  }
  if (!known) computed_in_single().insert(signature);
}

}  // namespace detail
}  // namespace hostxpu
