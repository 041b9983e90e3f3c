#!/usr/bin/env bash
# From a fresh Debian 12 machine to a working lumo: dependencies, the Release build in
# build/ (or $LUMO_BUILD_DIR), and the model weights in weights/. Idempotent: each step
# skips what is done.
#
#   scripts/setup.sh && scripts/lumo --lang en samples/sample_page.png
#
# The module is built for python3.10 where one exists, else for the system's python3
# (scripts/find_python.sh); scripts/lumo runs the interpreter the build was made for.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${LUMO_BUILD_DIR:-$ROOT/build}"

scripts/install_deps.sh
PYTHON="$(scripts/find_python.sh)"
echo "setup: building the module for $PYTHON in $BUILD_DIR"
# -U drops what FindPython cached for a previous interpreter of this build folder.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PYTHON" -U'_Python_*'
cmake --build "$BUILD_DIR" -j2
scripts/setup_weights.sh
