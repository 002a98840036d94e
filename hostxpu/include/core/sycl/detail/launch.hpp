// The one command a handler records: an nd-range kernel launch with its own
// copy of the kernel object.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "sycl/detail/code_location.hpp"
#include "sycl/range.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

// Type-erased kernel object. run_item is called once per work-item.
class host_kernel_base {
 public:
  virtual ~host_kernel_base() = default;
  virtual void run_item(const nd_item<1>& item) const = 0;
};

template <typename Kernel>
class host_kernel final : public host_kernel_base {
 public:
  explicit host_kernel(const Kernel& kernel) : kernel_(kernel) {}
  void run_item(const nd_item<1>& item) const override { kernel_(item); }

 private:
  Kernel kernel_;
};

// SYCL names an unnamed kernel after the type of its function object.
template <typename Kernel>
const std::string& kernel_name_of() {
  static const std::string name = std::string("_ZTS") + typeid(Kernel).name();
  return name;
}

struct kernel_launch {
  size_t global_size = 0;
  size_t local_size = 0;
  size_t offset = 0;
  std::string kernel_name;
  std::shared_ptr<const host_kernel_base> kernel;
  code_location location;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
