// The library is compiled for AVX2, F16C and FMA; on a CPU without them the
// first vector instruction would kill the process with SIGILL. Say why instead,
// before any other initialiser of the library runs.
#include <cstdio>
#include <cstdlib>

namespace {

__attribute__((constructor(101), target("arch=x86-64"))) void require_vector_extensions() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c") &&
      __builtin_cpu_supports("fma"))
    return;
  std::fprintf(stderr, "hostxpu: this CPU lacks AVX2, F16C or FMA, which the host platform "
                       "was built for\n");
  std::abort();
}

}  // namespace
