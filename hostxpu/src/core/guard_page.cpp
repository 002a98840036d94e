/*
 * Makes page ranges inaccessible, by guard regions where a probe finds that the kernel has them
 * and by mprotect otherwise, and reports how many memory mappings the process has and may have.
 * The probe's answer and the limit are read once and cached; the count in use is read afresh on
 * each call.
 */
#include "guard_page.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace hostxpu {
namespace detail {

namespace {

#ifndef MADV_GUARD_INSTALL
// System headers may be older than the running kernel, so the constant is supplied here and the
// probe decides.
#define MADV_GUARD_INSTALL 102
#endif

bool have_guard_regions() {
  static const bool have = [] {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* probe = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
    if (probe == MAP_FAILED) return false;
    const bool works = madvise(probe, page, MADV_GUARD_INSTALL) == 0;
    munmap(probe, 2 * page);
    return works;
  }();
  return have;
}

}  // namespace

int make_inaccessible(void* address, size_t bytes) {
  if (have_guard_regions()) {
    if (madvise(address, bytes, MADV_GUARD_INSTALL) == 0) return 0;
    // Some mappings refuse guard regions; the protection below works for all.
    if (errno != EINVAL) return errno;
  }
  return mprotect(address, bytes, PROT_NONE) == 0 ? 0 : errno;
}

bool guards_split_mappings() { return !have_guard_regions(); }

long mapping_limit() {
  static const long limit = [] {
    // Stays -1 if the file cannot be opened, as the extraction then leaves the value alone.
    long value = -1;
    std::ifstream("/proc/sys/vm/max_map_count") >> value;
    return value;
  }();
  return limit;
}

long mappings_in_use() {
  std::ifstream maps("/proc/self/maps");
  if (!maps) return -1;
  // The kernel lists one mapping per line.
  long lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

namespace {
// Made at load: a child forked while another thread made them would wait for
// that thread forever.
const bool guard_page_state_made = [] {
  have_guard_regions();
  mapping_limit();
  return true;
}();
}  // namespace

std::string mapping_usage() {
  return "the process has " + std::to_string(mappings_in_use()) + " of its vm.max_map_count = " +
         std::to_string(mapping_limit()) + " memory mappings";
}

}  // namespace detail
}  // namespace hostxpu
