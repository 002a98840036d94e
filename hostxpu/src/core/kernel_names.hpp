// Kernel names for people. A kernel's SYCL name is "_ZTS" and the mangled
// name of its type, as a SYCL compiler makes it (see sycl/detail/launch.hpp).
#pragma once
#include <string>

namespace sycl {
inline namespace _V1 {
namespace detail {

// The kernel type's name as C++ spells it, without the library's inline
// namespaces (sycl::_V1, std::__cxx11), or "" if `sycl_name` is no mangled
// type name.
std::string readable_kernel_name(const std::string& sycl_name);

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
