/*
 * Builds the Python class hostxpu.Stream at run time as a subclass of torch.Stream and converts
 * between it and c10::Stream. Both directions go through the packed integer a torch.Stream
 * carries. add_stream_type must run first, as it sets the two type handles that stream_object
 * uses.
 */
#include "stream_type.hpp"

#include <torch/csrc/Stream.h>

#include <functional>
#include <string>

#include "device_arguments.hpp"
#include "hostxpu/device.hpp"

namespace py = pybind11;

namespace {

// Both live as long as the process.
py::handle torch_stream_type;
py::handle stream_type;

std::string stream_repr(c10::Stream s) {
  return "<hostxpu.Stream device=xpu:" + std::to_string(s.device_index()) + " id=" + std::to_string(s.id()) +
         ">";
}

// The class is an ordinary Python type, not a py::class_, so functions are attached as attributes;
// is_method makes them bind to the instance.
template <typename Function, typename... Extra>
void def_method(const py::object& cls, const char* name, Function&& f, const Extra&... extra) {
  cls.attr(name) = py::cpp_function(std::forward<Function>(f), py::name(name), py::is_method(cls), extra...);
}

template <typename Getter>
void def_property(const py::object& cls, const char* name, Getter&& get) {
  cls.attr(name) = py::module_::import("builtins").attr("property")(py::cpp_function(std::forward<Getter>(get)));
}

}  // namespace

bool py::detail::type_caster<c10::Stream>::load(py::handle source, bool) {
  // Returning false lets pybind11 try another overload or raise TypeError.
  if (!THPStream_Check(source.ptr())) return false;
  value = c10::Stream::unpack(reinterpret_cast<THPStream*>(source.ptr())->cdata);
  return true;
}

py::object stream_object(c10::Stream stream) {
  // Calls the base class's __new__ on purpose: the one of hostxpu.Stream takes a stream from the
  // pool and then comes back here.
  return torch_stream_type.attr("__new__")(stream_type, py::arg("_cdata") = stream.pack());
}

void add_stream_type(py::module_& m) {
  const py::object base = py::module_::import("torch").attr("Stream");
  py::dict body;
  body["__module__"] = m.attr("__name__");
  body["__doc__"] = "An XPU stream; a new one is taken from the device's pool.";
  // Empty slots keep instances free of a __dict__, so they accept no extra attributes.
  body["__slots__"] = py::tuple();
  // Calling `type` with name, bases and body does what a class statement does.
  const py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "Stream", py::make_tuple(base), body);
  // A py::handle owns nothing; these extra references keep both types alive after the local
  // objects are gone.
  torch_stream_type = base.inc_ref();
  stream_type = cls.inc_ref();

  // Set after the class was created, so Python does not make it static by itself, and cls would
  // not arrive as an ordinary argument.
  cls.attr("__new__") = py::staticmethod(py::cpp_function(
      [](const py::handle&, const py::handle& device) {
        return stream_object(hostxpu::stream_from_pool(device_index(device)));
      },
      py::name("__new__"), py::arg("cls"), py::arg("device") = py::none()));
  def_property(cls, "device_index", [](c10::Stream s) { return s.device_index(); });
  def_property(cls, "stream_id", [](c10::Stream s) { return s.id(); });
  def_method(cls, "query", &hostxpu::stream_query);
  def_method(cls, "synchronize", &hostxpu::stream_synchronize, py::call_guard<py::gil_scoped_release>());
  // Anything that is not a stream is unequal, as for the framework's other streams.
  def_method(cls, "__eq__", [](c10::Stream s, const py::handle& other) {
    // The type check comes first because the cast throws for anything that is not a stream.
    return THPStream_Check(other.ptr()) && other.cast<c10::Stream>() == s;
  });
  // Uses the same value as __eq__, so equal streams find each other in dicts and sets.
  def_method(cls, "__hash__", [](c10::Stream s) { return std::hash<c10::Stream>{}(s); });
  def_method(cls, "__repr__", &stream_repr);
  m.attr("Stream") = cls;
}
