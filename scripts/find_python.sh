#!/usr/bin/env bash
# Prints the Python the checkout's module is built for (scripts/setup.sh) and run with
# (scripts/lumo, when the build does not say): CPython 3.10, the interpreter the module
# targets, wherever one exists (pyenv's versions first, since pyenv's shim may be on PATH
# without a 3.10 selected, then PATH); else the system's python3 (3.10 or later, such as
# Debian 12's 3.11). Exits 1 with a message when there is neither.
#
#   scripts/find_python.sh
#
# LUMO_NO_PYTHON310=1 acts as if there were no python3.10, to try the fallback on a
# machine that has one.
set -euo pipefail

version_is() {  # PYTHON OP MAJOR.MINOR
  "$1" -c "import sys; sys.exit(0 if sys.version_info[:2] $2 ($3) else 1)" 2>/dev/null
}

find_python310() {
  local candidate
  for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.10*/bin/python3.10 \
                   /root/.pyenv/versions/3.10*/bin/python3.10 \
                   "$(command -v python3.10 || true)" /usr/bin/python3.10 /usr/local/bin/python3.10; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && version_is "$candidate" == "3, 10"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

find_system_python() {
  local candidate
  for candidate in /usr/bin/python3 "$(command -v python3 || true)" /usr/local/bin/python3; do
    if [ -n "$candidate" ] && [ -x "$candidate" ] && version_is "$candidate" ">=" "3, 10"; then
      echo "$candidate"
      return 0
    fi
  done
  return 1
}

if [ "${LUMO_NO_PYTHON310:-}" != 1 ] && find_python310; then exit 0; fi
if find_system_python; then exit 0; fi
echo "find_python: no python3.10 (looked in pyenv's versions and on PATH) and no python3 of" \
     "version 3.10 or later" >&2
exit 1
