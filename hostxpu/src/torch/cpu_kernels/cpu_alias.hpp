// CPU tensors that alias XPU memory, so that CPU kernels can run on XPU
// tensors without copies, and the way back for what those kernels return.
#pragma once
#include <ATen/Tensor.h>
#include <c10/core/Storage.h>

#include <unordered_map>
#include <utility>
#include <vector>

namespace hostxpu {
namespace detail {

// One scope per CPU kernel call. Each XPU storage gets one CPU storage for
// the whole call, whose data pointer keeps the XPU storage alive, so the
// CPU kernel sees the same aliasing between its arguments as the caller.
class cpu_alias_scope {
 public:
  // `device` is where fresh results are placed.
  explicit cpu_alias_scope(c10::DeviceIndex device) : device_(device) {}

  // XPU tensors and storages become CPU aliases; anything else is returned as is.
  at::Tensor to_cpu(const at::Tensor& tensor);
  c10::Storage to_cpu(const c10::Storage& storage);

  // Carries what the CPU kernel changed on the aliases (sizes, strides,
  // offset, storage, a reallocated buffer, the conjugate and negative bits)
  // back to the XPU tensors.
  void write_back();

  // A result of the CPU kernel: an alias gives back its XPU tensor, a view of
  // an alias is rebuilt on the XPU storage, and fresh memory is adopted.
  at::Tensor to_xpu(const at::Tensor& result);
  c10::Storage to_xpu(const c10::Storage& storage);

 private:
  struct storage_pair {
    c10::Storage xpu;
    void* cpu_data;  // the CPU storage's data when the pair was last in step
  };

  c10::DeviceIndex device_;
  // By CPU storage, with a reference that keeps that storage alive.
  std::unordered_map<const c10::StorageImpl*, std::pair<c10::Storage, storage_pair>> to_xpu_;
  std::unordered_map<const c10::StorageImpl*, c10::Storage> to_cpu_;
  // XPU tensors and their aliases, by TensorImpl of either.
  std::vector<std::pair<at::Tensor, at::Tensor>> tensors_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_original_;
  std::unordered_map<const c10::TensorImpl*, size_t> by_alias_;
};

}  // namespace detail
}  // namespace hostxpu
