// hostxpu.Stream, a subclass of the framework's torch.Stream, so that what
// takes a stream (Tensor.record_stream) takes an XPU stream, and the
// conversion of c10::Stream from and to it for the bindings of this module.
#pragma once
#include <c10/core/Stream.h>
#include <pybind11/pybind11.h>

// Defines hostxpu.Stream in `m`.
void add_stream_type(pybind11::module_& m);

// A new hostxpu.Stream object for `stream`.
pybind11::object stream_object(c10::Stream stream);

namespace pybind11 {
namespace detail {

// Any torch.Stream converts to c10::Stream; c10::Stream converts to hostxpu.Stream.
template <>
struct type_caster<c10::Stream> {
  PYBIND11_TYPE_CASTER(c10::Stream, const_name("torch.Stream"));
  // c10::Stream has no default; `value` is set by load.
  type_caster() : value(c10::Stream::DEFAULT, c10::Device(c10::DeviceType::CPU)) {}

  bool load(handle source, bool convert);
  static handle cast(c10::Stream stream, return_value_policy, handle) {
    return stream_object(stream).release();
  }
};

}  // namespace detail
}  // namespace pybind11
