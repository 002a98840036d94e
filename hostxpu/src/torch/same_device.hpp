// The device rule of an operator call that the CPU fallback runs: as for the
// framework's other devices, all tensors must be on one device, except CPU
// scalars (0-dimensional inputs) and the CPU index tensors of indexing.
#pragma once
#include <ATen/core/dispatch/Dispatcher.h>
#include <ATen/core/ivalue.h>

namespace hostxpu {
namespace detail {

// Calls `visit` on each tensor of an argument: a tensor, or a list of
// tensors or of optional tensors.
template <typename Visit>
void for_each_tensor(const c10::IValue& value, const Visit& visit) {
  if (value.isTensor()) {
    visit(value.toTensor());
  } else if (value.isTensorList()) {
    for (const at::Tensor& t : value.toTensorList()) visit(t);
  } else if (value.isList()) {
    for (const c10::IValue& element : value.toListRef())
      if (element.isTensor()) visit(element.toTensor());
  }
}

// The one XPU device of the call (the current device when no argument names
// one). Anything on another device is refused with the framework's message:
// "Expected all tensors to be on the same device, but found at least two
// devices, xpu:0 and cpu! ...".
c10::DeviceIndex common_device(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args);

}  // namespace detail
}  // namespace hostxpu
