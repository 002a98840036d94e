// The platform's settings, read from the environment once at first use.
#pragma once

namespace hostxpu {
namespace detail {

// The integer in environment variable `name` when it is one from `low` to
// `high`. Unset or empty gives `fallback`; anything else (a fraction, a word,
// a number out of range) gives `fallback` after a warning that says what the
// setting takes (`takes`, as in "is not a device count from 1 to 64").
long integer_setting(const char* name, long low, long high, long fallback, const char* takes);

}  // namespace detail
}  // namespace hostxpu
