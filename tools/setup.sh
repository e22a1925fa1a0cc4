#!/usr/bin/env bash
# Prepares a machine for building and testing: system packages (when run as
# root), a virtual environment, and the package installed with its test
# extras. Safe to run again; it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
PYTHON=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build/py}
APT_PACKAGES=(g++ make pkg-config libgsl-dev libnetcdf-dev libfftw3-dev libgtest-dev)

missing=()
for pkg in "${APT_PACKAGES[@]}"; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    echo "Installing system packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  else
    echo "Missing system packages (install them as root): ${missing[*]}" >&2
    exit 1
  fi
fi

if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --upgrade pip
"$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
"$VENV/bin/python" -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD_DIR" -C cmake.define.VORN_BUILD_TESTS=ON ".[test]"
