// CPU aliases of XPU tensors for one CPU kernel call, and the way back.
#include "cpu_alias.hpp"

#include <ATen/ATen.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/TensorImpl.h>

#include "../device/allocator.hpp"

namespace hostxpu {
namespace detail {
namespace {

void release_storage_reference(void* context) { delete static_cast<c10::Storage*>(context); }

// A tensor on `storage` with the dtype, geometry and conj/neg/zero bits of `like`. A zero
// tensor (autograd's efficient zeros) has no memory behind its storage; without its
// dispatch key its elements would be read.
at::Tensor tensor_like(c10::Storage storage, c10::DispatchKey key, const at::Tensor& like) {
  c10::DispatchKeySet keys(key);
  if (like._is_zerotensor()) keys = keys.add(c10::DispatchKey::ZeroTensor);
  at::Tensor tensor = at::detail::make_tensor<c10::TensorImpl>(std::move(storage), keys, like.dtype());
  c10::TensorImpl* impl = tensor.unsafeGetTensorImpl();
  impl->set_sizes_and_strides(like.sizes(), like.strides(), like.storage_offset());
  impl->_set_conj(like.is_conj());
  impl->_set_neg(like.is_neg());
  return tensor;
}

bool same_geometry(const at::Tensor& a, const at::Tensor& b) {
  return a.sizes() == b.sizes() && a.strides() == b.strides() &&
         a.storage_offset() == b.storage_offset();
}

}  // namespace

c10::Storage cpu_alias_scope::to_cpu(const c10::Storage& storage) {
  if (!storage || storage.device_type() != c10::DeviceType::XPU) return storage;
  const auto found = to_cpu_.find(storage.unsafeGetStorageImpl());
  if (found != to_cpu_.end()) return found->second;
  c10::DataPtr data(storage.data(), new c10::Storage(storage), &release_storage_reference,
                    c10::Device(c10::DeviceType::CPU));
  // Resizable like the XPU storage: a CPU kernel that grows it gets a CPU
  // buffer, which write_back hands to the XPU storage.
  c10::Storage cpu(c10::make_intrusive<c10::StorageImpl>(c10::StorageImpl::use_byte_size_t(),
                                                         storage.nbytes(), std::move(data),
                                                         c10::GetCPUAllocator(), storage.resizable()));
  to_cpu_.emplace(storage.unsafeGetStorageImpl(), cpu);
  to_xpu_.emplace(cpu.unsafeGetStorageImpl(), std::make_pair(cpu, storage_pair{storage, cpu.data()}));
  return cpu;
}

at::Tensor cpu_alias_scope::to_cpu(const at::Tensor& tensor) {
  if (!tensor.defined() || !tensor.is_xpu()) return tensor;
  const auto found = by_original_.find(tensor.unsafeGetTensorImpl());
  if (found != by_original_.end()) return tensors_[found->second].second;
  TORCH_CHECK(tensor.layout() == c10::kStrided, "XPU tensors must be strided, got ", tensor.layout());
  at::Tensor alias = tensor_like(to_cpu(tensor.storage()), c10::DispatchKey::CPU, tensor);
  by_original_.emplace(tensor.unsafeGetTensorImpl(), tensors_.size());
  by_alias_.emplace(alias.unsafeGetTensorImpl(), tensors_.size());
  tensors_.emplace_back(tensor, alias);
  return alias;
}

c10::Storage cpu_alias_scope::to_xpu(const c10::Storage& storage) {
  if (!storage || storage.device_type() != c10::DeviceType::CPU) return storage;
  const auto found = to_xpu_.find(storage.unsafeGetStorageImpl());
  if (found != to_xpu_.end()) {
    storage_pair& pair = found->second.second;
    if (storage.data() != pair.cpu_data) {
      // The CPU kernel reallocated the alias (a resize): the XPU storage takes the new buffer.
      pair.xpu.set_data_ptr_noswap(adopt_cpu_storage(storage, pair.xpu.device().index()));
      pair.xpu.set_nbytes(storage.nbytes());
      pair.cpu_data = storage.data();
    }
    return pair.xpu;
  }
  c10::Storage xpu(c10::make_intrusive<c10::StorageImpl>(
      c10::StorageImpl::use_byte_size_t(), storage.nbytes(), adopt_cpu_storage(storage, device_),
      device_allocator(device_), /*resizable=*/true));
  to_xpu_.emplace(storage.unsafeGetStorageImpl(), std::make_pair(storage, storage_pair{xpu, storage.data()}));
  return xpu;
}

void cpu_alias_scope::write_back() {
  for (const auto& [original, alias] : tensors_) {
    const c10::Storage storage = to_xpu(alias.storage());
    c10::TensorImpl* impl = original.unsafeGetTensorImpl();
    if (storage.unsafeGetStorageImpl() != original.storage().unsafeGetStorageImpl())
      impl->set_storage_keep_dtype(storage);
    if (!same_geometry(original, alias))
      impl->set_sizes_and_strides(alias.sizes(), alias.strides(), alias.storage_offset());
    // A kernel may leave its result a conjugate view (linalg_lu_solve's out= form does).
    if (original.is_conj() != alias.is_conj()) impl->_set_conj(alias.is_conj());
    if (original.is_neg() != alias.is_neg()) impl->_set_neg(alias.is_neg());
  }
}

at::Tensor cpu_alias_scope::to_xpu(const at::Tensor& result) {
  if (!result.defined()) return result;
  const auto found = by_alias_.find(result.unsafeGetTensorImpl());
  if (found != by_alias_.end()) return tensors_[found->second].first;
  if (!result.is_cpu()) return result;
  return tensor_like(to_xpu(result.storage()), c10::DispatchKey::XPU, result);
}

}  // namespace detail
}  // namespace hostxpu
