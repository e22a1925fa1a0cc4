#!/usr/bin/env bash
# Builds the library, the C++ tests and the extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the C++ tests (leak
# detection on) and the Python tests (the interpreter with the ASan runtime
# preloaded; leak detection off, since the interpreter itself keeps its
# allocations until exit), and fails when any sanitizer wrote a report.
set -euo pipefail
cd "$(dirname "$0")/.."

VENV=${VENV:-.venv}
# The venv's own interpreter path, not the file its symlink points at (that
# would be the base interpreter, without the venv's packages).
PY="$(cd "$VENV/bin" && pwd)/python"
BUILD=${SANITIZE_BUILD_DIR:-build/sanitize}
LOGS=$(realpath -m "$BUILD/sanitizer-logs")

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_SANITIZE=ON \
  -DVORN_BUILD_TESTS=ON -DVORN_BUILD_PYTHON=ON -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j2

rm -rf "$LOGS"
mkdir -p "$LOGS"
# Reports go to files (one per process), so that reports of child processes
# are kept too; an ASan error also ends its process with status 86.
common="exitcode=86:log_path=$LOGS/asan:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:log_path=$LOGS/ubsan"

status=0
ASAN_OPTIONS="$common:detect_leaks=1" ctest --test-dir "$BUILD" --output-on-failure -j2 || status=1

# The C++ runtime is preloaded with the ASan runtime: the interpreter itself
# does not link it, and ASan must find the runtime's exception entry points
# when it starts, before the extension module brings the runtime in.
# Every process the tests start inherits the preload, so our interpreters and
# worker processes are checked too. The start-up hook in tools/sanitize-env
# takes it away from the programs VMEC++ ships and runs itself (its Fortran
# INDATA converter): they are third-party code built without the sanitizers.
ASAN_LIB=$(${CXX:-g++} -print-file-name=libasan.so)
CXX_LIB=$(${CXX:-g++} -print-file-name=libstdc++.so)
PYPATH="$(realpath tools/sanitize-env):$(realpath "$BUILD"):$(realpath python)"
LD_PRELOAD="$ASAN_LIB $CXX_LIB" ASAN_OPTIONS="$common:detect_leaks=0" PYTHONPATH="$PYPATH" \
  "$PY" -m pytest -q -p no:cacheprovider tests/python || status=1

reports=$(find "$LOGS" -type f | wc -l)
if [ "$reports" -ne 0 ]; then
  echo "== $reports sanitizer report(s):"
  for f in "$LOGS"/*; do echo "--- $f"; head -60 "$f"; done
  status=1
else
  echo "== no sanitizer reports"
fi
exit $status
