#!/usr/bin/env bash
# Builds from scratch and runs every test: GoogleTest through CTest, pytest, the
# README's example, the memory-growth check of forward, then the GoogleTest
# executables again, built with ASan and UBSan (without PyTorch) in build-sanitize/,
# and with TSan (without PyTorch) in build-tsan/.
# Each phase starts with a line "== test.sh: <phase>". JOBS sets the parallel jobs
# (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${JOBS:-$(nproc)}"
phase() { echo "== test.sh: $*"; }

# The test hooks hostxpu._testing are built for the tests only.
phase "Debian packages and build (scripts/setup.sh, build/, with the test hooks)"
bash scripts/setup.sh -DHOSTXPU_TESTING=ON

phase "C++ tests (ctest in build/)"
(cd build && ctest --output-on-failure -j"$jobs")

export PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}"
phase "Python tests (pytest tests/python)"
status=0
/usr/bin/python3 -m pytest -q tests/python || status=$?
# 5: no tests collected, not a failure.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi

phase "README example (examples/readme_example.py)"
/usr/bin/python3 examples/readme_example.py

phase "memory growth over 10,000 forward calls (tests/check_memory_growth.py)"
/usr/bin/python3 tests/check_memory_growth.py

# At -O1 (a quarter of the compile time of -O2), with line numbers and asserts.
sanitizer_build=(-DHOSTXPU_WITH_TORCH=OFF -DHOSTXPU_TESTING=ON -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g")
phase "sanitizer build (ASan and UBSan, without PyTorch, build-sanitize/)"
bash scripts/build.sh build-sanitize -DHOSTXPU_SANITIZE=ON "${sanitizer_build[@]}"
# Any report fails its test; leaks are checked at each executable's exit. Locals
# live on the stack a work-item runs on, or on ASan's own fake stacks when it
# looks for uses after return: the tests run both ways.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
asan_options="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
for after_return in 0 1; do
  phase "C++ tests under the sanitizers, detect_stack_use_after_return=$after_return (ctest in build-sanitize/)"
  (cd build-sanitize &&
   ASAN_OPTIONS="$asan_options:detect_stack_use_after_return=$after_return" ctest --output-on-failure -j"$jobs")
done

# TSan counts every work-item fiber as a thread, against a limit of 8,128:
# two and four executor threads keep far below it (four, for the tests that
# need more threads than two). Any report stops its test.
phase "sanitizer build (TSan, without PyTorch, build-tsan/)"
bash scripts/build.sh build-tsan -DHOSTXPU_SANITIZE_THREAD=ON "${sanitizer_build[@]}"
for threads in 2 4; do
  phase "C++ tests under TSan, HOSTXPU_THREADS=$threads (ctest in build-tsan/)"
  (cd build-tsan &&
   HOSTXPU_THREADS=$threads TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1" \
     ctest --output-on-failure -j"$jobs")
done
