// The interpreter test made when the module is imported: the module runs only
// under the Python minor version it was built for.
#pragma once
#include <cstring>

// True when `version` (as Py_GetVersion gives it) starts with `compiled`
// ("3.11") followed by anything but a digit; the end of the string counts
// as a non-digit, so "3.11" and "3.11.7" match and "3.110" does not.
inline bool python_version_matches(const char* version, const char* compiled) {
  const size_t length = std::strlen(compiled);
  if (std::strncmp(version, compiled, length) != 0) return false;
  const char next = version[length];
  return !(next >= '0' && next <= '9');
}

// Format of the ImportError raised otherwise; filled with `compiled` and the
// whole version string.
constexpr const char* python_version_mismatch_format =
    "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
    "incompatible: %s.";
