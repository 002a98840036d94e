// The tensors among an operator's boxed arguments and results: a tensor, a
// tensor list, or a generic list (of optional tensors, say).
#pragma once
#include <ATen/core/alias_info.h>
#include <ATen/core/ivalue.h>
#include <ATen/core/List.h>

namespace hostxpu {
namespace detail {

// Whether an argument of this alias annotation is written by the operator
// (an output, or a list holding outputs).
inline bool is_written(const c10::AliasInfo* alias) {
  if (alias == nullptr) return false;
  if (alias->isWrite()) return true;
  for (const c10::AliasInfo& contained : alias->containedTypes())
    if (is_written(&contained)) return true;
  return false;
}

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

// `Convert` maps one tensor; lists keep their element type.
template <typename Convert>
c10::IValue map_tensors(const c10::IValue& value, const Convert& convert) {
  if (value.isTensor()) return convert(value.toTensor());
  if (value.isTensorList()) {
    c10::List<at::Tensor> list = value.toTensorList().copy();
    for (size_t i = 0; i < list.size(); ++i) list.set(i, convert(list.get(i)));
    return list;
  }
  if (value.isList()) {
    c10::impl::GenericList list = value.toList().copy();
    for (size_t i = 0; i < list.size(); ++i) {
      const c10::IValue element = list.get(i);
      if (element.isTensor()) list.set(i, convert(element.toTensor()));
    }
    return list;
  }
  return value;
}

}  // namespace detail
}  // namespace hostxpu
