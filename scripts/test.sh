#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite:
#   1. dependencies (apt packages, ONNX Runtime) and the real weights;
#   2. the Release build and every test (C++, Python module, end-to-end with real weights),
#      and the module built for /usr/bin/python3 with lumo.dask's cluster test;
#   3. the C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. both fuzz targets for 30 s each (scripts/fuzz.sh), from the committed corpus;
#   5. pip install into fresh venvs of /usr/bin/python3 and python3.10 (tests/install/).
# Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${LUMO_JOBS:-2}"

scripts/install_deps.sh
if [ -x scripts/setup_weights.sh ]; then scripts/setup_weights.sh; fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

# The module for Debian's python3, and lumo.dask on a local cluster of two worker
# processes (python3-distributed).
cmake -S . -B build-system-python -DPython_EXECUTABLE=/usr/bin/python3 \
      -DCMAKE_BUILD_TYPE=Release -DLUMO_BUILD_BENCHMARKS=OFF
cmake --build build-system-python -j"$JOBS" --target _lumo_core
PYTHONPATH=build-system-python/python:python /usr/bin/python3 -m unittest discover -v \
  -s tests/dask -p "test_*.py"

# Sanitizer build: C++ tests only (the Python interpreter is not built with ASan).
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLUMO_SANITIZE=ON \
      -DLUMO_BUILD_PYTHON=OFF -DLUMO_BUILD_BENCHMARKS=OFF
cmake --build build-sanitize -j"$JOBS"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ctest --test-dir build-sanitize --output-on-failure -j"$JOBS" -L cpp

scripts/fuzz.sh 30

# pip install into a fresh venv, an import and an extract: for Debian's python3, and for
# python3.10 (the interpreter the module is specified for) where it exists.
tests/install/test_pip_install.sh /usr/bin/python3
for py310 in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10 /usr/bin/python3.10; do
  if [ -x "$py310" ]; then
    tests/install/test_pip_install.sh "$py310"
    break
  fi
done
echo "test.sh: all tests passed"
