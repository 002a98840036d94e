#include "serialization.hpp"

#include <ATen/ATen.h>
#include <c10/util/Exception.h>
#include <torch/csrc/DynamicTypes.h>
#include <torch/csrc/utils/pybind.h>

#include <string>

#include "device_arguments.hpp"
#include "hostxpu/device.hpp"

namespace py = pybind11;

namespace {

// After the framework's own locations ("cpu" 10, "cuda" 20, ... "meta" 22).
constexpr int package_priority = 30;

bool is_xpu(const py::handle& storage) {
  return storage.attr("device").cast<c10::Device>().type() == c10::DeviceType::XPU;
}

py::object location_tag(const py::handle& storage) {
  if (!is_xpu(storage)) return py::none();
  return py::str("xpu:" + std::to_string(storage.attr("device").cast<c10::Device>().index()));
}

// `storage` holds the saved bytes on the CPU; the result is an XPU copy.
py::object restore_location(const py::handle& storage, const std::string& location) {
  if (location != "xpu" && location.rfind("xpu:", 0) != 0) return py::none();
  int64_t index = index_in_device_string(location);
  if (index == -1) index = hostxpu::current_device();
  TORCH_CHECK(index >= 0 && index < hostxpu::device_count(), "Attempting to deserialize object on XPU device ",
              index, " but the number of XPU devices is ", hostxpu::device_count(),
              " (HOSTXPU_DEVICES). Please use torch.load with map_location to map your storages to an "
              "existing device.");
  // The legacy format fills the storage afterwards, and its reader fills only
  // CPU and CUDA memory: an XPU storage would silently keep no data.
  TORCH_CHECK(!py::getattr(storage, "_torch_load_uninitialized", py::bool_(false)).cast<bool>(),
              "Loading the legacy serialization format onto an XPU device is not supported: load it with "
              "map_location='cpu' and move the tensors with .to('xpu')");
  const at::Storage cpu = torch::createStorage(storage.ptr());
  const auto nbytes = int64_t(cpu.nbytes());
  at::Tensor bytes = at::empty({0}, at::kByte);
  bytes.set_(cpu, 0, {nbytes}, {1});
  const at::Tensor xpu = bytes.to(c10::Device(c10::DeviceType::XPU, c10::DeviceIndex(index)));
  return py::reinterpret_steal<py::object>(torch::createPyObject(xpu.storage()));
}

// The framework pickles a storage with its legacy format, which has no way of
// reading memory off devices other than its own; XPU storages take the
// format of torch.save instead, which torch.load reads back just the same.
py::object reduce_storage(const py::handle& storage) {
  if (!is_xpu(storage)) return storage.attr("__reduce__")();
  py::object buffer = py::module_::import("io").attr("BytesIO")();
  py::module_::import("torch").attr("save")(storage, buffer);
  return py::make_tuple(py::module_::import("torch.storage").attr("_load_from_bytes"),
                        py::make_tuple(buffer.attr("getvalue")()));
}

}  // namespace

void register_serialization() {
  py::module_::import("torch.serialization")
      .attr("register_package")(package_priority, py::cpp_function(&location_tag),
                                py::cpp_function(&restore_location));
  const py::module_ copyreg = py::module_::import("copyreg");
  const py::module_ storage = py::module_::import("torch.storage");
  for (const char* type : {"TypedStorage", "UntypedStorage"})
    copyreg.attr("pickle")(storage.attr(type), py::cpp_function(&reduce_storage));
}
