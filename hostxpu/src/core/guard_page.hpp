// Inaccessible pages inside private anonymous mappings (fiber stacks, the
// allocator's guard-page mode), and the process's budget of memory mappings
// (vm.max_map_count) that they draw on.
#pragma once
#include <cstddef>
#include <string>

namespace hostxpu {
namespace detail {

// Makes the page-aligned range fault on any access. Where the kernel has
// guard regions (MADV_GUARD_INSTALL, Linux 6.13) the mapping stays whole;
// otherwise the range becomes a PROT_NONE mapping of its own, which splits
// the one it lies in and takes up to two more of the process's mappings.
// Returns 0, or the errno of the failed call (ENOMEM: no mapping left).
int make_inaccessible(void* address, size_t bytes);

// Whether make_inaccessible splits mappings on this kernel.
bool guards_split_mappings();

// vm.max_map_count, and the mappings the process has now (both -1 if unknown).
long mapping_limit();
long mappings_in_use();

// "the process has 65530 of its vm.max_map_count = 65530 memory mappings",
// for errors of the mapping limit.
std::string mapping_usage();

}  // namespace detail
}  // namespace hostxpu
