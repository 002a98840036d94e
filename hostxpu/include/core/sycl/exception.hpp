// SYCL exceptions carrying the runtime's (OpenCL-style) error codes.
#pragma once
#include <stdexcept>
#include <string>

namespace sycl {
inline namespace _V1 {

class exception : public std::exception {
 public:
  exception(std::string message, int cl_code) : message_(std::move(message)), cl_code_(cl_code) {}
  const char* what() const noexcept override { return message_.c_str(); }
  int get_cl_code() const noexcept { return cl_code_; }

 private:
  std::string message_;
  int cl_code_;
};

class runtime_error : public exception {
 public:
  using exception::exception;
};

namespace detail {
// The codes the runtime raises here.
constexpr int device_not_available = -2;      // CL_DEVICE_NOT_AVAILABLE
constexpr int out_of_resources = -5;          // CL_OUT_OF_RESOURCES
constexpr int out_of_host_memory = -6;        // CL_OUT_OF_HOST_MEMORY
constexpr int invalid_value = -30;            // CL_INVALID_VALUE
constexpr int invalid_work_group_size = -54;  // CL_INVALID_WORK_GROUP_SIZE
constexpr int invalid_operation = -59;        // CL_INVALID_OPERATION
}  // namespace detail

}  // namespace _V1
}  // namespace sycl
