// The Python module `korvane` and its one function, `forward`.
#include <Python.h>

#include <ATen/record_function.h>
#include <torch/extension.h>

#include "linear_xpu_forward.hpp"
#include "python_version.hpp"

#define CHECK_XPU(x) TORCH_CHECK(x.device().type() == c10::DeviceType::XPU, #x " must be a XPU tensor")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_XPU(x);        \
  CHECK_CONTIGUOUS(x)

at::Tensor linear_forward(at::Tensor input, at::Tensor weights) {
  // A trace records the framework's operators only: it would keep the output's
  // allocation and drop the kernel that fills it.
  TORCH_CHECK(!torch::jit::tracer::isTracing(),
              "korvane.forward cannot be traced: a trace would record only the allocation of its "
              "output, not the kernel that computes it; call it outside torch.jit.trace");
  CHECK_INPUT(input);
  CHECK_INPUT(weights);
  // Opened after the checks, so that a refused call leaves no record. Only the
  // input is recorded; the list is built only when a profiler listens.
  RECORD_FUNCTION("zemlo_linear_fp16_forward", std::vector<c10::IValue>({input}));
  return linear_xpu_forward(input, weights);
}

static PyModuleDef pybind11_module_def_korvane;

// The Python version the module is built for, "3.11".
static const char compiled_python_version[] =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

extern "C" KORVANE_EXPORT PyObject* PyInit_korvane() {
  const char* version = Py_GetVersion();
  if (!python_version_matches(version, compiled_python_version)) {
    PyErr_Format(PyExc_ImportError, python_version_mismatch_format, compiled_python_version,
                 version);
    return nullptr;
  }
  pybind11::detail::get_internals();
  auto module = pybind11::module_::create_extension_module("korvane", nullptr,
                                                           &pybind11_module_def_korvane);
  try {
    // No argument names: the two tensors are passed by position only.
    module.def("forward", &linear_forward, "Linear forward (XPU)");
    return module.ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
