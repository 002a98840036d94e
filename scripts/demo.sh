#!/usr/bin/env bash
# Installs what is missing, builds from scratch and runs the demonstration of forward.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PYTHONPATH="$PWD/build/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/forward_demo.py
