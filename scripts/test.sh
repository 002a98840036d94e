#!/usr/bin/env bash
# Builds from scratch and runs every test: GoogleTest through CTest, pytest, the
# memory-growth check of forward, then the GoogleTest executables again, built with
# ASan and UBSan (without PyTorch) in build-sanitize/. JOBS sets the parallel jobs
# (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
# The test hooks hostxpu._testing are built for the tests only.
bash scripts/setup.sh -DHOSTXPU_TESTING=ON
(cd build && ctest --output-on-failure -j"$jobs")
export PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}"
status=0
/usr/bin/python3 -m pytest -q tests/python || status=$?
# 5: no tests collected, not a failure.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
/usr/bin/python3 tests/check_memory_growth.py

# At -O1 (a quarter of the compile time of -O2), with line numbers and asserts.
bash scripts/build.sh build-sanitize -DHOSTXPU_SANITIZE=ON -DHOSTXPU_WITH_TORCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g"
# Any report fails its test; leaks are checked at each executable's exit. Locals
# live on the stack a work-item runs on, or on ASan's own fake stacks when it
# looks for uses after return: the tests run both ways.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
asan_options="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
for after_return in 0 1; do
  (cd build-sanitize &&
   ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=$after_return" ctest --output-on-failure -j"$jobs")
done
