/*
 * Keeps one code location per thread: the first object given one stores it, and objects nested
 * inside leave it as it is.
 */
#include "sycl/detail/code_location.hpp"

namespace sycl {
inline namespace _V1 {
namespace detail {

namespace {
thread_local code_location tls_location;
thread_local bool tls_location_set = false;
}  // namespace

tls_code_loc_t::tls_code_loc_t() = default;

tls_code_loc_t::tls_code_loc_t(const code_location& location) {
  if (tls_location_set) return;
  tls_location = location;
  tls_location_set = true;
  owns_ = true;
}

tls_code_loc_t::~tls_code_loc_t() {
  // Otherwise a nested object's end would clear the location the outer one still holds.
  if (!owns_) return;
  tls_location = code_location();
  tls_location_set = false;
}

const code_location& tls_code_loc_t::query() const { return tls_location; }

}  // namespace detail
}  // namespace _V1
}  // namespace sycl
