// The XPU kernels of the matrix products (mm, addmm, bmm, baddbmm, addbmm,
// addmv, dot, vdot, and so what mv, linear and matmul call), as a device's own
// library computes them: launches on the current stream, each tile of the
// result a work-group on the executor's workers (product_tiles.hpp); a deep
// product of few tiles is cut along its depth into parts by its sizes, and a
// second launch adds each tile's parts in order. Small products (a decoding
// step's attention) run on the calling thread, as the same tiles. Every tile
// runs in the floating-point mode of the thread that submitted it. With
// alpha = 0 the factors are not read: the result is beta x input (zeros for
// beta = 0), as BLAS defines it, so an Inf or NaN in a factor does not reach
// it.
//
// These calls go to the CPU fallback, which gives the framework's own results
// and errors:
// - element types other than half, bfloat16, float and double (integers,
//   complex, so vdot's conjugating ones too), or a complex alpha or beta;
// - operands of mixed element types or devices, out= of another type;
// - a factor, input or output with the framework's lazy negation or
//   conjugation bit;
// - shapes that do not multiply, an input that does not broadcast to the
//   result, and an in-place input whose sizes are not the result's (but for
//   addbmm_, which resizes self);
// - an output that overlaps itself (a stride 0), or whose memory overlaps a
//   factor's;
// - an input that the framework sees overlap the output in part (both dense:
//   a transpose, a shift), which its kernel refuses.
// Overlap is judged by the memory the tensors span, whatever their strides.
// Another input that shares memory with the output but is not its very
// elements (a row or column of it, broadcast) is copied first, so every tile
// reads the input as it was before the call.
#include <ATen/ATen.h>
#include <ATen/ExpandUtils.h>
#include <ATen/MemoryOverlap.h>
#include <ATen/native/Resize.h>
#include <torch/library.h>

#include <sycl/sycl.hpp>

#include "../cpu_kernels/cpu_fallback.hpp"
#include "product_tiles.hpp"
#include "../device/streams.hpp"

namespace hostxpu {
namespace detail {
namespace {

// Products of fewer multiply-adds run on the calling thread: a launch's round
// trip (tens of microseconds) would cost more than the product. A decoding
// step's attention over a context of 256 is 32 heads x 128 x 256 = 1 Mi.
constexpr int64_t calling_thread_below = int64_t(2) << 20;

// The launch's kernel: one tile of the product per work-group, or one part
// of a deep product's tile into the part sums, which the launches keep.
struct matrix_product_tiles {
  matrix_product product;
  at::Tensor part_sums;
  void operator()(sycl::nd_item<1> item) const {
    compute_group(product, int64_t(item.get_group(0)), part_sums.defined() ? part_sums.data_ptr() : nullptr);
  }
};

// A deep product's second launch: one tile per work-group, its parts added up.
struct matrix_product_part_sums {
  matrix_product product;
  at::Tensor part_sums;
  void operator()(sycl::nd_item<1> item) const {
    sum_parts(product, int64_t(item.get_group(0)), part_sums.data_ptr());
  }
};

// batch_sum: addbmm, the sum over the batch of its matrix products.
enum class form { matrix, batched, batch_sum, matrix_vector, vector_dot };

// One call of a product operator, read from its boxed arguments.
struct product_call {
  form shape;
  at::Tensor a, b;
  at::Tensor input;  // added (scaled by beta); undefined for none
  at::Tensor out;    // given: an out= argument or the in-place self; else undefined
  bool in_place = false;
  c10::Scalar alpha = 1, beta = 0;
};

product_call read_call(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args) {
  std::string name = op.schema().name();
  const bool out_variant = op.schema().overload_name() == "out";
  product_call call;
  call.in_place = name.back() == '_';
  if (call.in_place) name.pop_back();
  size_t next = 0;
  if (name == "aten::mm" || name == "aten::bmm" || name == "aten::dot" || name == "aten::vdot") {
    // vdot conjugates its first factor: nothing for the real types computed here.
    call.shape = name == "aten::mm" ? form::matrix : name == "aten::bmm" ? form::batched : form::vector_dot;
  } else {
    call.shape = name == "aten::baddbmm" ? form::batched
                 : name == "aten::addbmm" ? form::batch_sum
                 : name == "aten::addmv"  ? form::matrix_vector
                                          : form::matrix;
    call.input = args[next++].toTensor();
  }
  call.a = args[next++].toTensor();
  call.b = args[next++].toTensor();
  if (call.input.defined()) {
    call.beta = args[next++].toScalar();
    call.alpha = args[next++].toScalar();
  }
  if (out_variant) call.out = args[next].toTensor();
  if (call.in_place) call.out = call.input;
  return call;
}

bool takes_type(at::ScalarType type) {
  return type == at::kHalf || type == at::kBFloat16 || type == at::kFloat || type == at::kDouble;
}

// The result's sizes where the factors multiply, as the framework requires;
// none where they do not (the fallback then raises the framework's error).
c10::optional<std::vector<int64_t>> result_sizes(const product_call& call) {
  const at::Tensor& a = call.a;
  const at::Tensor& b = call.b;
  switch (call.shape) {
    case form::matrix:
      if (a.dim() == 2 && b.dim() == 2 && a.size(1) == b.size(0)) return std::vector<int64_t>{a.size(0), b.size(1)};
      break;
    case form::batched:
    case form::batch_sum:
      if (a.dim() == 3 && b.dim() == 3 && a.size(0) == b.size(0) && a.size(2) == b.size(1)) {
        if (call.shape == form::batch_sum) return std::vector<int64_t>{a.size(1), b.size(2)};
        return std::vector<int64_t>{a.size(0), a.size(1), b.size(2)};
      }
      break;
    case form::matrix_vector:
      if (a.dim() == 2 && b.dim() == 1 && a.size(1) == b.size(0)) return std::vector<int64_t>{a.size(0)};
      break;
    case form::vector_dot:
      if (a.dim() == 1 && b.dim() == 1 && a.size(0) == b.size(0)) return std::vector<int64_t>{};
      break;
  }
  return c10::nullopt;
}

// Whether the device computes the call itself, as far as the operands' types,
// bits and sizes tell: one device, one element type it takes, factors that
// multiply, an input that broadcasts to the result (and is it, in place).
bool device_takes(const product_call& call, const std::vector<int64_t>& sizes) {
  std::vector<const at::Tensor*> operands{&call.a, &call.b};
  if (call.input.defined()) operands.push_back(&call.input);
  if (call.out.defined()) operands.push_back(&call.out);
  for (const at::Tensor* t : operands)
    if (!t->defined() || !t->is_xpu() || t->device() != call.a.device() || t->scalar_type() != call.a.scalar_type() ||
        t->is_neg() || t->is_conj())
      return false;
  if (!takes_type(call.a.scalar_type()) || call.alpha.isComplex() || call.beta.isComplex()) return false;
  if (call.input.defined()) {
    if (call.in_place ? call.input.sizes() != c10::IntArrayRef(sizes) : !at::is_expandable_to(call.input.sizes(), sizes))
      return false;
  }
  return true;
}

// The bytes from a tensor's lowest element to just past its highest; empty
// for no elements.
struct byte_span {
  uintptr_t begin = 0, end = 0;
};

byte_span span_of(const at::Tensor& t) {
  if (t.numel() == 0) return {};
  int64_t low = 0, high = 0;
  for (int64_t d = 0; d < t.dim(); ++d) (t.stride(d) < 0 ? low : high) += (t.size(d) - 1) * t.stride(d);
  const auto origin = reinterpret_cast<uintptr_t>(t.data_ptr());
  const auto item = uintptr_t(t.element_size());
  return {origin + uintptr_t(low) * item, origin + uintptr_t(high + 1) * item};
}

// Whether two tensors may share memory: judged by the addresses they span, so
// a view in another allocation never does, dense or not.
bool may_share_memory(const at::Tensor& x, const at::Tensor& y) {
  const byte_span a = span_of(x), b = span_of(y);
  return a.begin < a.end && b.begin < b.end && a.begin < b.end && b.begin < a.end;
}

// Whether each element of the result reads the input's element in its own
// place: the input, broadcast to the result, is the output's very elements.
bool input_is_output(const at::Tensor& input, const at::Tensor& out) {
  const at::Tensor broadcast = input.expand(out.sizes());
  return broadcast.data_ptr() == out.data_ptr() && broadcast.strides() == out.strides();
}

// Whether the tiles may write `out` (as resized) while reading the factors:
// no output element twice, none in a factor's memory.
bool writes_apart(const product_call& call, const at::Tensor& out) {
  if (at::has_internal_overlap(out) == at::MemOverlap::Yes) return false;
  return !may_share_memory(out, call.a) && !may_share_memory(out, call.b);
}

// The factors of addbmm as one product along a depth of batch x K: a's
// batches side by side (copied unless its layout allows a view), b's one
// under the other.
void sum_batches_along_depth(product_call& call) {
  const int64_t depth = call.a.size(0) * call.a.size(2);
  call.a = call.a.transpose(0, 1).reshape({call.a.size(1), depth});
  call.b = call.b.reshape({depth, call.b.size(2)});
  call.shape = form::matrix;
}

// A tensor of the result's form as batch x rows x columns.
matrix_view view_of(const at::Tensor& t, form shape) {
  matrix_view v;
  v.data = t.data_ptr();
  switch (shape) {
    case form::matrix:
    case form::batch_sum:
      v.row_stride = t.stride(0);
      v.column_stride = t.stride(1);
      break;
    case form::batched:
      v.batch_stride = t.stride(0);
      v.row_stride = t.stride(1);
      v.column_stride = t.stride(2);
      break;
    case form::matrix_vector:  // a column
      v.row_stride = t.stride(0);
      v.column_stride = 1;
      break;
    case form::vector_dot:  // one element
      v.column_stride = 1;
      break;
  }
  return v;
}

matrix_product product_of(const product_call& call, const at::Tensor& out) {
  matrix_product p;
  p.type = call.a.scalar_type();
  p.alpha = call.alpha.toDouble();
  p.beta = call.input.defined() ? call.beta.toDouble() : 0;
  const at::Tensor& a = call.a;
  const at::Tensor& b = call.b;
  switch (call.shape) {
    case form::matrix:
    case form::batch_sum:  // as a matrix product once sum_batches_along_depth made it one
    case form::batched: {
      const int64_t d = call.shape == form::batched ? 1 : 0;
      p.batch = d ? a.size(0) : 1;
      p.rows = a.size(d);
      p.depth = a.size(d + 1);
      p.columns = b.size(d + 1);
      p.a = view_of(a, call.shape);
      p.b = view_of(b, call.shape);
      break;
    }
    case form::matrix_vector:
      p.rows = a.size(0);
      p.depth = a.size(1);
      p.columns = 1;
      p.a = view_of(a, form::matrix);
      p.b = {b.data_ptr(), 0, b.stride(0), 0};
      break;
    case form::vector_dot:
      p.rows = 1;
      p.depth = a.size(0);
      p.columns = 1;
      p.a = {a.data_ptr(), 0, 0, a.stride(0)};
      p.b = {b.data_ptr(), 0, b.stride(0), 0};
      break;
  }
  // BLAS reads no factor for alpha = 0: a product of no terms gives that.
  if (p.alpha == 0) p.depth = 0;
  p.out = view_of(out, call.shape);
  if (p.beta != 0) p.input = view_of(call.input.expand(out.sizes()), call.shape);
  return p;
}

// Runs the product: on the calling thread once the device's queued work has
// run, or as a launch on the current stream (two for a deep product: its
// parts, then their sums). Either way in the calling thread's floating-point
// mode.
void compute(matrix_product p, c10::DeviceIndex device) {
  const int64_t groups = group_count(p);
  if (groups == 0) return;
  p.float_mode = float_mode_of_this_thread();
  p.own_loops_only = address_space_limited();
  at::Tensor part_sums;
  if (const size_t bytes = part_sums_bytes(p)) part_sums = at::empty({int64_t(bytes)}, at::kByte);
  void* parts = part_sums.defined() ? part_sums.data_ptr() : nullptr;
  if (p.batch * p.rows * p.columns * p.depth < calling_thread_below) {
    wait_device(device);
    for (int64_t group = 0; group < groups; ++group) compute_group(p, group, parts);
    if (parts != nullptr)
      for (int64_t tile = 0, tiles = tile_count(p); tile < tiles; ++tile) sum_parts(p, tile, parts);
    return;
  }
  sycl::queue& queue = queue_of(make_stream(device, current_stream_id(device)));
  const auto launch = [&queue](int64_t count, const auto& kernel) {
    queue.submit([&](sycl::handler& h) {
      h.parallel_for(sycl::nd_range<1>(sycl::range<1>(size_t(count)), sycl::range<1>(1)), kernel);
    });
  };
  launch(groups, matrix_product_tiles{p, part_sums});
  if (parts != nullptr) launch(tile_count(p), matrix_product_part_sums{p, part_sums});
}

void xpu_matrix_product(const c10::OperatorHandle& op, torch::jit::Stack* stack) {
  const size_t num_args = op.schema().arguments().size();
  product_call call = read_call(op, torch::jit::last(*stack, num_args));
  const c10::optional<std::vector<int64_t>> sizes = result_sizes(call);
  if (!sizes) return xpu_cpu_fallback(op, stack);
  // addbmm_ makes self the result's size, as the framework's kernel does:
  // then self before the resize is the input of an out= over itself.
  if (call.shape == form::batch_sum && call.in_place && call.input.sizes() != c10::IntArrayRef(*sizes)) {
    call.in_place = false;
    call.input = call.input.alias();
  }
  if (!device_takes(call, *sizes)) return xpu_cpu_fallback(op, stack);

  at::Tensor out = call.out;
  if (out.defined()) {
    // addbmm's kernel resizes its output without resize_output's warning.
    if (call.shape == form::batch_sum)
      out.resize_(*sizes);
    else if (!call.in_place)
      at::native::resize_output(out, *sizes);
    // The fallback then finds the output resized, as the CPU kernel would make it.
    if (!writes_apart(call, out)) return xpu_cpu_fallback(op, stack);
    if (call.input.defined() && call.beta.toDouble() != 0 && may_share_memory(call.input, out) &&
        !input_is_output(call.input, out)) {
      // The framework's kernel refuses an input that it sees overlap the
      // output in part (both dense once broadcast: a transpose, a shift).
      if (at::get_overlap_status(out, call.input.expand(out.sizes())) == at::MemOverlapStatus::Partial)
        return xpu_cpu_fallback(op, stack);
      // Others (a row or column of it, broadcast) it reads as they were:
      // tiles would read input elements that others had already written.
      call.input = call.input.clone(at::MemoryFormat::Contiguous);
    }
  } else {
    out = at::empty(*sizes, call.a.options());
  }
  if (call.shape == form::batch_sum) sum_batches_along_depth(call);
  compute(product_of(call, out), out.device().index());
  torch::jit::drop(*stack, num_args);
  torch::jit::push(*stack, out);
}

}  // namespace
}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  for (const char* name : {"mm", "mm.out", "addmm", "addmm.out", "addmm_", "bmm", "bmm.out", "baddbmm",
                           "baddbmm.out", "baddbmm_", "addbmm", "addbmm.out", "addbmm_", "addmv", "addmv.out",
                           "addmv_", "dot", "dot.out", "vdot", "vdot.out"})
    m.impl(name, torch::CppFunction::makeFromBoxedFunction<&hostxpu::detail::xpu_matrix_product>());
}
