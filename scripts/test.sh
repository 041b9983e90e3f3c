#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite:
#   1. dependencies (apt packages, ONNX Runtime) and the real weights;
#   2. the Release build and every test (C++, Python module, end-to-end with real weights);
#   3. the C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer;
#   4. both fuzz targets for 30 s each (scripts/fuzz.sh), from the committed corpus;
#   5. the module for Debian's /usr/bin/python3 as well, in build-system-python/, made by
#      scripts/setup.sh as on a machine without python3.10, the Python tests under it, and
#      lumo.dask's cluster test;
#   6. pip install into fresh venvs of /usr/bin/python3 and python3.10 (tests/install/),
#      the first one also making its weights with `lumo --setup-weights`.
# Exits non-zero on any failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${LUMO_JOBS:-2}"

scripts/install_deps.sh
if [ -x scripts/setup_weights.sh ]; then scripts/setup_weights.sh; fi

# The interpreter scripts/setup.sh builds for: python3.10 where it exists.
PYTHON="$(scripts/find_python.sh)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PYTHON" -U'_Python_*'
cmake --build build -j"$JOBS"
ctest --test-dir build --output-on-failure -j"$JOBS"

# The same module for Debian's python3 (3.11) where the main build is for another one:
# built in build-system-python/ by scripts/setup.sh with python3.10 hidden (the module
# alone: no tests, no benchmarks), then the Python tests run under it as CTest runs them
# in build/ (the test models generated there serve both).
SYSTEM_PYTHON=/usr/bin/python3
if [ "$PYTHON" != "$SYSTEM_PYTHON" ]; then
  cmake -S . -B build-system-python -DCMAKE_BUILD_TYPE=Release \
        -DPython_EXECUTABLE="$SYSTEM_PYTHON" -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCHMARKS=OFF
  tests/install/test_setup_fallback.sh build-system-python
  for suite in python e2e; do
    PYTHONPATH="$ROOT/build-system-python/python:$ROOT/python" \
    LUMO_TEST_MODELS_DIR="$ROOT/build/test_models" LUMO_SOURCE_DIR="$ROOT" \
      "$SYSTEM_PYTHON" -m unittest discover -s "tests/$suite" -p "test_*.py"
  done
  SYSTEM_BUILD=build-system-python
else
  SYSTEM_BUILD=build
fi
# lumo.dask on a local cluster of two worker processes (python3-distributed).
PYTHONPATH="$SYSTEM_BUILD/python:python" "$SYSTEM_PYTHON" -m unittest discover -v \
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
tests/install/test_pip_install.sh --setup-weights /usr/bin/python3
for py310 in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10 /usr/bin/python3.10; do
  if [ -x "$py310" ]; then
    tests/install/test_pip_install.sh "$py310"
    break
  fi
done
echo "test.sh: all tests passed"
