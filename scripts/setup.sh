#!/usr/bin/env bash
# Installs the Debian packages the build, tests and demonstration need (when
# missing; without the packages they only recommend) and builds the project
# from scratch into build/; its arguments are passed to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make libgtest-dev libboost-context-dev python3-torch libtorch-dev
          pybind11-dev python3-pybind11 python3-numpy python3-pytest python3-hypothesis
          libopenblas0-openmp binutils libasan8 libubsan1 libtsan2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # A failed update is reported, not fatal: the lists already present may still hold the
  # packages. apt-get exits 0 when it could not fetch an index, so its W: and E: lines count too.
  update_status=0
  update_output="$(apt-get update -qq 2>&1)" || update_status=$?
  if [ -n "$update_output" ]; then echo "$update_output" >&2; fi
  if [ "$update_status" -ne 0 ] || grep -q '^[WE]:' <<<"$update_output"; then
    echo "setup.sh: warning: apt-get update failed (exit status $update_status, messages above);" \
         "installing from the package lists present" >&2
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The framework's BLAS is OpenBLAS on OpenMP, the framework's own thread pool: the
# pthread build keeps a second pool spinning for about 0.1 s after each product, on
# the cores the framework's and the kernels' threads need next (see bench/README.md).
# Where another BLAS is installed too, the system's choice is set to this one.
for library in libblas.so.3 liblapack.so.3 libopenblas.so.0; do
  chosen=/usr/lib/x86_64-linux-gnu/openblas-openmp/$library
  if [ "$(readlink -f "/usr/lib/x86_64-linux-gnu/$library")" != "$chosen" ]; then
    update-alternatives --set "$library-x86_64-linux-gnu" "$chosen"
  fi
done

bash scripts/build.sh build "$@"
