// The interpreter test of the module's import.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "korvane/python_version.hpp"

// Checks that `python_version_matches` accepts a version string only when the wanted minor version
// ends there or a non-digit follows, and that the mismatch format takes the compiled version
// first.
TEST(PythonVersion, AcceptsTheMinorVersionFollowedByANonDigit) {
  for (const char* version : {"3.11", "3.11.7", "3.11.6 (main, Oct 2 2023) [GCC 12.2.0]", "3.11+"})
    EXPECT_TRUE(python_version_matches(version, "3.11")) << version;
}

// "3.110" begins with "3.11" but goes on with a digit; "3.1" ends too early.
TEST(PythonVersion, RefusesOtherVersions) {
  for (const char* version : {"3.110", "3.12", "3.12.1", "3.1", "3.10.13", "2.11", ""})
    EXPECT_FALSE(python_version_matches(version, "3.11")) << version;
}

TEST(PythonVersion, MismatchMessageNamesBothVersions) {
  char message[256];
  std::snprintf(message, sizeof message, python_version_mismatch_format, "3.11", "3.12.1");
  EXPECT_EQ(std::string(message),
            "Python version mismatch: module was compiled for Python 3.11, but the interpreter "
            "version is incompatible: 3.12.1.");
}
