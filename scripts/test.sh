#!/usr/bin/env bash
# Builds from scratch and runs every test: GoogleTest through CTest, pytest, then the
# memory-growth check of forward.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
export PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}"
status=0
/usr/bin/python3 -m pytest -q tests/python || status=$?
# 5: no tests collected, not a failure.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
/usr/bin/python3 tests/check_memory_growth.py
