/*
 * Accepts only text that is one whole decimal number within the bounds, and reports anything else
 * on stderr.
 */
#include "settings.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace hostxpu {
namespace detail {

long integer_setting(const char* name, long low, long high, long fallback, const char* takes) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // "1.5" stops strtol at the dot, so *end is not null; an overflow shows in errno.
  if (*end == '\0' && errno == 0 && value >= low && value <= high) return value;
  std::fprintf(stderr, "hostxpu: %s=%s is not %s; using %ld\n", name, text, takes, fallback);
  return fallback;
}

}  // namespace detail
}  // namespace hostxpu
