/*
 * Turns a kernel's mangled type name into readable C++: it strips the prefix, demangles the rest
 * and shortens library namespaces. "_ZTSN4sycl4_V15queueE" becomes "sycl::_V1::queue", then
 * "sycl::queue".
 */
#include "kernel_names.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <memory>

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {

// The spellings of the library's inline namespaces, which say nothing to a reader.
void shorten(std::string& name) {
  // Order matters: the full string type must go before the bare "std::__cxx11::", whose removal
  // would leave it unmatched.
  const std::pair<const char*, const char*> shorter[] = {
      {"sycl::_V1::", "sycl::"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "std::string"},
      {"std::__cxx11::", "std::"},
  };
  for (const auto& [from, to] : shorter)
    for (size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + std::strlen(to)))
      name.replace(at, std::strlen(from), to);
}

}  // namespace

std::string readable_kernel_name(const std::string& sycl_name) {
  const std::string prefix = "_ZTS";
  if (sycl_name.compare(0, prefix.size(), prefix) != 0) return std::string();
  int status = 0;
  // The demangler returns a malloc'd buffer, hence std::free as the deleter.
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(sycl_name.c_str() + prefix.size(), nullptr, nullptr, &status), &std::free);
  if (status != 0 || !readable) return std::string();
  std::string name = readable.get();
  shorten(name);
  return name;
}

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
