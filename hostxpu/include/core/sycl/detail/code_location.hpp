// Source location of a command-group submission, carried into queue::submit
// by a thread-local scope so that nested submissions report the outermost
// user call site, as SYCL runtimes do.
#pragma once
#include <cstdint>

namespace sycl {
inline namespace _V1 {
namespace detail {

class code_location {
 public:
  // g++ 12 has no __builtin_COLUMN in C++17, so the column is 0 there.
#if defined(__has_builtin)
#if __has_builtin(__builtin_COLUMN)
#define HOSTXPU_BUILTIN_COLUMN __builtin_COLUMN()
#endif
#endif
#ifndef HOSTXPU_BUILTIN_COLUMN
#define HOSTXPU_BUILTIN_COLUMN 0
#endif
  static constexpr code_location current(const char* file = __builtin_FILE(),
                                         const char* function = __builtin_FUNCTION(),
                                         unsigned long line = __builtin_LINE(),
                                         unsigned long column = HOSTXPU_BUILTIN_COLUMN) noexcept {
    return code_location(file, function, line, column);
  }

  constexpr code_location(const char* file, const char* function, unsigned long line,
                          unsigned long column) noexcept
      : file_(file), function_(function), line_(line), column_(column) {}
  constexpr code_location() noexcept : file_(nullptr), function_(nullptr), line_(0), column_(0) {}

  constexpr const char* fileName() const noexcept { return file_; }
  constexpr const char* functionName() const noexcept { return function_; }
  constexpr unsigned long lineNumber() const noexcept { return line_; }
  constexpr unsigned long columnNumber() const noexcept { return column_; }

 private:
  const char* file_;
  const char* function_;
  unsigned long line_;
  unsigned long column_;
};

// Scope that publishes a code location to the submissions made inside it.
// Only the outermost scope of a thread takes effect.
class tls_code_loc_t {
 public:
  tls_code_loc_t();
  explicit tls_code_loc_t(const code_location& location);
  ~tls_code_loc_t();
  tls_code_loc_t(const tls_code_loc_t&) = delete;
  tls_code_loc_t& operator=(const tls_code_loc_t&) = delete;

  // The location of the outermost active scope on this thread.
  const code_location& query() const;

 private:
  bool owns_ = false;
};

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
