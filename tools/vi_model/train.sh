#!/usr/bin/env bash
# Runs the trainer with the allocator settings that make PyTorch fast on these VMs:
# jemalloc keeps freed memory instead of returning it (page faults are expensive here),
# which took training from about 3.5 to about 55 samples/s on 2 cores.
#   tools/vi_model/train.sh --run-dir train_runs/vi [--resume] [other train.py options]
#   tools/vi_model/train.sh fit_ctc_head.py CHECKPOINT OUT [options]  (another tool of this folder)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JEMALLOC=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
if [ ! -f "$JEMALLOC" ]; then
  echo "train.sh: $JEMALLOC missing (scripts/install_deps.sh --training installs it)" >&2
  exit 1
fi
export LD_PRELOAD="$JEMALLOC"
export MALLOC_CONF="oversize_threshold:0,dirty_decay_ms:-1,muzzy_decay_ms:-1,background_thread:false"
SCRIPT="$HERE/train.py"
if [[ "${1:-}" == *.py ]]; then
  SCRIPT="$HERE/$(basename "$1")"
  shift
fi
exec /usr/bin/python3 "$SCRIPT" "$@"
