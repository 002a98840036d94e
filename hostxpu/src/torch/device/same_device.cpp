// The same-device rule of the CPU fallback, worded as the framework words it.
#include "same_device.hpp"

#include <c10/util/Exception.h>
#include <c10/util/Optional.h>

#include "streams.hpp"

namespace hostxpu {
namespace detail {
namespace {

// Indexing moves CPU index tensors to the indexed tensor's device.
bool is_index_list(const c10::Argument& argument) {
  return argument.name() == "indices" && *argument.type() == *c10::ListType::ofOptionalTensors();
}

// A 0-dimensional CPU tensor that the call only reads stands for a number.
bool is_cpu_scalar(const at::Tensor& tensor, const c10::Argument& argument) {
  const c10::AliasInfo* alias = argument.alias_info();
  return tensor.is_cpu() && tensor.dim() == 0 && !(alias && alias->isWrite());
}

}  // namespace

c10::DeviceIndex common_device(const c10::OperatorHandle& op, c10::ArrayRef<c10::IValue> args) {
  const std::vector<c10::Argument>& arguments = op.schema().arguments();
  c10::optional<c10::Device> common;
  c10::optional<c10::DeviceIndex> xpu;
  const auto note = [&](c10::Device device, const c10::Argument& argument) {
    if (device.type() == c10::DeviceType::XPU) {
      device = c10::Device(c10::DeviceType::XPU, checked_device(device.has_index() ? device.index() : -1));
      xpu = device.index();
    }
    if (!common) common = device;
    TORCH_CHECK(*common == device,
                "Expected all tensors to be on the same device, but found at least two devices, ", *common,
                " and ", device, "! (when checking argument for argument ", argument.name(), " in method ",
                op.schema().name(), ")");
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const c10::IValue& arg = args[i];
    const c10::Argument& argument = arguments[i];
    if (arg.isDevice()) {
      // Only an XPU device argument says where the call runs.
      if (arg.toDevice().type() == c10::DeviceType::XPU) note(arg.toDevice(), argument);
    } else if (arg.isStorage()) {
      const c10::Storage storage = arg.toStorage();
      if (storage) note(storage.device(), argument);
    } else {
      const bool indices = is_index_list(argument);
      for_each_tensor(arg, [&](const at::Tensor& t) {
        if (!t.defined() || is_cpu_scalar(t, argument) || (indices && t.is_cpu())) return;
        note(t.device(), argument);
      });
    }
  }
  return xpu ? *xpu : current_device_index();
}

}  // namespace detail
}  // namespace hostxpu
