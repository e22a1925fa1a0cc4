#!/usr/bin/env bash
# Prepares a machine for one job: system packages (when run as root), a
# virtual environment, and the package with what that job needs.
#
#   tools/setup.sh demo   the package alone (NumPy is its only dependency)
#   tools/setup.sh docs   the package and the `docs` extra (Sphinx, MyST)
#   tools/setup.sh test   the package with the C++ unit tests and the `test`
#                         extra (pytest, SciPy, matplotlib, VMEC++, simsopt,
#                         Dask, ...), the default
#
# Safe to run again; it only does what is missing. The jobs share one
# virtual environment: what one installed stays for the others.
set -euo pipefail
cd "$(dirname "$0")/.."

JOB=${1:-test}
VENV=${VENV:-.venv}
PYTHON=${PYTHON:-python3}
BUILD_DIR=${BUILD_DIR:-build/py}
APT_PACKAGES=(g++ make pkg-config libgsl-dev libnetcdf-dev libfftw3-dev)
PIP_OPTIONS=()
case "$JOB" in
  demo) TARGET="." ;;
  docs) TARGET=".[docs]" ;;
  test)
    TARGET=".[test]"
    APT_PACKAGES+=(libgtest-dev)
    PIP_OPTIONS+=(-C cmake.define.VORN_BUILD_TESTS=ON)
    ;;
  *)
    echo "usage: tools/setup.sh [demo|docs|test]" >&2
    exit 2
    ;;
esac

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
# The build requirements of pyproject.toml, installed once so that the
# package builds without an isolated environment (and reuses BUILD_DIR).
"$VENV/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" cmake ninja
"$VENV/bin/python" -m pip install -q --no-build-isolation \
  -C build-dir="$BUILD_DIR" "${PIP_OPTIONS[@]}" "$TARGET"
