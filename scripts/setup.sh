#!/usr/bin/env bash
# From a fresh Debian 12 machine to a working lumo: dependencies, the Release build in
# build/, and the model weights in weights/. Idempotent: each step skips what is done.
#
#   scripts/setup.sh && scripts/lumo --lang en samples/sample_page.png
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j2
scripts/setup_weights.sh
