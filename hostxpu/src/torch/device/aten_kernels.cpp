// The XPU kernels of the operators that define memory, views and the streams
// that use memory; everything else goes to the CPU fallback.
#include <ATen/ATen.h>
#include <ATen/EmptyTensor.h>
#include <ATen/NativeFunctions.h>
#include <c10/core/SymIntArrayRef.h>
#include <torch/library.h>

#include "allocator.hpp"
#include "../cpu_kernels/cpu_alias.hpp"
#include "../cpu_kernels/framework_threads.hpp"
#include "streams.hpp"

namespace hostxpu {
namespace detail {
namespace {

constexpr c10::DispatchKey xpu_key = c10::DispatchKey::XPU;

c10::DeviceIndex device_of(c10::optional<c10::Device> device) {
  if (!device) return current_device_index();
  TORCH_CHECK(device->type() == c10::DeviceType::XPU, "Expected an XPU device, got ", *device);
  return checked_device(device->has_index() ? device->index() : -1);
}

void check_options(c10::optional<c10::Layout> layout, c10::optional<bool> pin_memory) {
  TORCH_CHECK(c10::layout_or_default(layout) == c10::kStrided,
              "XPU tensors must be strided, got ", c10::layout_or_default(layout));
  TORCH_CHECK(!c10::pinned_memory_or_default(pin_memory), "Only dense CPU tensors can be pinned");
}

at::Tensor empty_memory_format(c10::SymIntArrayRef size, c10::optional<at::ScalarType> dtype,
                               c10::optional<c10::Layout> layout, c10::optional<c10::Device> device,
                               c10::optional<bool> pin_memory,
                               c10::optional<c10::MemoryFormat> memory_format) {
  check_options(layout, pin_memory);
  return at::detail::empty_generic(c10::asIntArrayRefSlow(size), device_allocator(device_of(device)),
                                   c10::DispatchKeySet(xpu_key), c10::dtype_or_default(dtype),
                                   memory_format);
}

at::Tensor empty_strided(c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
                         c10::optional<at::ScalarType> dtype, c10::optional<c10::Layout> layout,
                         c10::optional<c10::Device> device, c10::optional<bool> pin_memory) {
  check_options(layout, pin_memory);
  return at::detail::empty_strided_generic(c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride),
                                           device_allocator(device_of(device)),
                                           c10::DispatchKeySet(xpu_key), c10::dtype_or_default(dtype));
}

// Copies run on the host once the queues that may still use either tensor
// have drained; the CPU copy kernel then handles dtypes, strides and broadcasting.
at::Tensor copy_from(const at::Tensor& self, const at::Tensor& dst, bool /*non_blocking*/) {
  if (self.is_xpu()) wait_device(self.device().index());
  if (dst.is_xpu() && !(self.is_xpu() && self.device() == dst.device())) wait_device(dst.device().index());
  cpu_alias_scope scope(dst.is_xpu() ? dst.device().index() : self.device().index());
  const at::Tensor src_cpu = scope.to_cpu(self);
  at::Tensor dst_cpu = scope.to_cpu(dst);
  {
    framework_threads_scope threads(work_of_copy(self, dst));
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    dst_cpu.copy_(src_cpu);
  }
  return dst;
}

at::Tensor copy_from_and_resize(const at::Tensor& self, const at::Tensor& dst) {
  {
    at::AutoDispatchBelowADInplaceOrView below_autograd;
    dst.resize_(self.sizes());
  }
  return copy_from(self, dst, false);
}

// The framework's own resize, after the queues have drained: it copies the
// old contents into a new buffer from the storage's allocator.
const at::Tensor& resize_(const at::Tensor& self, c10::SymIntArrayRef size,
                          c10::optional<c10::MemoryFormat> memory_format) {
  wait_device(self.device().index());
  return at::native::resize_(self, c10::asIntArrayRefSlow(size), memory_format);
}

at::Tensor as_strided(const at::Tensor& self, c10::SymIntArrayRef size, c10::SymIntArrayRef stride,
                      c10::optional<c10::SymInt> storage_offset) {
  c10::optional<int64_t> offset;
  if (storage_offset) offset = storage_offset->expect_int();
  return at::native::as_strided_tensorimpl(self, c10::asIntArrayRefSlow(size),
                                           c10::asIntArrayRefSlow(stride), offset);
}

at::Tensor view(const at::Tensor& self, c10::SymIntArrayRef size) {
  return at::native::view(self, c10::asIntArrayRefSlow(size));
}

at::Tensor reshape_alias(const at::Tensor& self, c10::SymIntArrayRef size, c10::SymIntArrayRef stride) {
  return at::native::_reshape_alias(self, c10::asIntArrayRefSlow(size), c10::asIntArrayRefSlow(stride));
}

// Work queued on `stream` uses the tensor's memory. A free already waits for
// the last events of every queue at that moment, this stream's included, so
// the memory stays until that work has completed with nothing to record; only
// a stream that is not an XPU stream of this platform is refused.
void record_stream(at::Tensor& /*self*/, c10::Stream stream) { queue_of(stream); }

}  // namespace
}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(aten, XPU, m) {
  using namespace hostxpu::detail;
  m.impl("empty.memory_format", TORCH_FN(empty_memory_format));
  m.impl("empty_strided", TORCH_FN(empty_strided));
  m.impl("_copy_from", TORCH_FN(copy_from));
  m.impl("_copy_from_and_resize", TORCH_FN(copy_from_and_resize));
  m.impl("resize_", TORCH_FN(resize_));
  m.impl("as_strided", TORCH_FN(as_strided));
  m.impl("view", TORCH_FN(view));
  m.impl("_reshape_alias", TORCH_FN(reshape_alias));
  m.impl("record_stream", TORCH_FN(record_stream));
}

// The framework's conjugate and negative fallbacks let copy_ through (it
// resolves both bits itself) but treat _copy_from, where copy_ sends devices
// other than its own, as any out-of-place operator: they clone the viewed
// argument, and that clone is a copy_, which comes back here without end. The
// bits reach copy_from instead, on the CPU aliases, and the CPU's copy_
// resolves them as for CPU tensors.
namespace hostxpu {
namespace detail {
namespace {
void let_copies_resolve_the_bit(torch::Library& m) {
  for (const char* name : {"_copy_from", "_copy_from_and_resize"}) m.impl(name, torch::CppFunction::makeFallthrough());
}
}  // namespace
}  // namespace detail
}  // namespace hostxpu

TORCH_LIBRARY_IMPL(aten, Conjugate, m) { hostxpu::detail::let_copies_resolve_the_bit(m); }
TORCH_LIBRARY_IMPL(aten, Negative, m) { hostxpu::detail::let_copies_resolve_the_bit(m); }
