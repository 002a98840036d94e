#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demonstration need (when
# missing; without the packages they only recommend) and builds the project
# from scratch into build/.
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
  # A failed update is reported, not fatal: the lists already present may still hold the packages.
  apt-get update -qq || echo "setup.sh: warning: apt-get update failed; installing from the package lists present" >&2
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

bash scripts/build.sh build
