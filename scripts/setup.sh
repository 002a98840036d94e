#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demonstration need
# (when missing) and builds the project from scratch into build/; its
# arguments are passed to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make libgtest-dev libboost-context-dev python3-torch libtorch-dev
          pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-hypothesis
          libopenblas0-pthread binutils libasan8 libubsan1)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq "${missing[@]}"
fi

bash scripts/build.sh build "$@"
