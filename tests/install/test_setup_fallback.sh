#!/usr/bin/env bash
# scripts/setup.sh on a machine without python3.10, faked with LUMO_NO_PYTHON310=1: it
# builds the module for the system's python3 in BUILD_DIR, and scripts/lumo runs that
# build with that interpreter. Also checks that python3.10 stays the choice where it
# exists.
#
#   tests/install/test_setup_fallback.sh BUILD_DIR
#
# BUILD_DIR is configured by the caller (scripts/test.sh: build-system-python/, without
# tests and benchmarks, so that setup.sh's build is the module alone).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD_DIR="$(cd "$1" && pwd)"
SAMPLE="$ROOT/samples/sample_page.png"

fail() { echo "test_setup_fallback: FAIL: $*" >&2; exit 1; }
minor_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# Where pyenv has a python3.10 it stays the default.
if compgen -G "${PYENV_ROOT:-$HOME/.pyenv}/versions/3.10*/bin/python3.10" > /dev/null; then
  DEFAULT="$(env -u LUMO_NO_PYTHON310 "$ROOT/scripts/find_python.sh")"
  [ "$(minor_version "$DEFAULT")" = 3.10 ] || fail "find_python.sh chose $DEFAULT over python3.10"
fi

export LUMO_NO_PYTHON310=1
FALLBACK="$("$ROOT/scripts/find_python.sh")" || fail "no fallback interpreter"
[ "$(minor_version "$FALLBACK")" != 3.10 ] || fail "LUMO_NO_PYTHON310=1 still gave $FALLBACK"

LUMO_BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/setup.sh" > "$BUILD_DIR/setup_fallback.log" 2>&1 ||
  { tail -n 30 "$BUILD_DIR/setup_fallback.log" >&2; fail "scripts/setup.sh"; }
CONFIGURED="$(sed -n 's/^Python_EXECUTABLE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")"
[ "$CONFIGURED" = "$FALLBACK" ] || fail "setup.sh configured $CONFIGURED, expected $FALLBACK"
SUFFIX="$("$FALLBACK" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
[ -f "$BUILD_DIR/python/_lumo_core$SUFFIX" ] || fail "no _lumo_core$SUFFIX in $BUILD_DIR/python"

if [ ! -f "$ROOT/weights/detection.onnx" ]; then
  echo "test_setup_fallback: extract skipped: no weights (scripts/setup_weights.sh)"
  exit 0
fi
# The module is built for $FALLBACK alone (its file name carries that interpreter's ABI
# tag), so a page read through scripts/lumo shows the launcher ran that interpreter.
EXPECTED="$(head -n 1 "$ROOT/samples/sample_page.txt")"
LUMO_BUILD_DIR="$BUILD_DIR" "$ROOT/scripts/lumo" --lang en --weights "$ROOT/weights" "$SAMPLE" \
  > "$BUILD_DIR/setup_fallback.out" || fail "scripts/lumo exit status $?"
FIRST="$(head -n 1 "$BUILD_DIR/setup_fallback.out")"
[ "$FIRST" = "$EXPECTED" ] || fail "scripts/lumo: first line '$FIRST', expected '$EXPECTED'"
echo "test_setup_fallback: OK: setup.sh built for $FALLBACK and scripts/lumo read with it"
