#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz/ and runs each for a bounded time, starting from the committed corpus in
# tests/fuzz/corpus/<target>/. Exits non-zero on any finding; the input that caused it
# is left in build-fuzz/artifacts/.
#
#   scripts/fuzz.sh              # 30 s per target (what CI runs)
#   scripts/fuzz.sh 600          # longer, after a change to image reading or vocab.json
#   scripts/fuzz.sh 600 --merge  # and merge the inputs that reach new code into the corpus
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
SECONDS_PER_TARGET="${1:-30}"
MERGE="${2:-}"
JOBS="${LUMO_JOBS:-2}"
BUILD="$ROOT/build-fuzz"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
      -DLUMO_FUZZ=ON -DLUMO_BUILD_PYTHON=OFF -DLUMO_BUILD_TESTS=OFF -DLUMO_BUILD_BENCHMARKS=OFF
cmake --build "$BUILD" -j"$JOBS" --target fuzz_vocab fuzz_image fuzz_test_models

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The decoders report every malformed input on standard error; libFuzzer keeps its own
# and the sanitizers' reports (-close_fd_mask) and OpenCV's logging is silenced.
export OPENCV_LOG_LEVEL=SILENT
mkdir -p "$BUILD/artifacts"
for target in vocab image; do
  # New inputs go to a scratch folder; the committed corpus is only read.
  scratch="$BUILD/corpus/$target"
  mkdir -p "$scratch"
  echo "fuzz.sh: fuzz_$target for $SECONDS_PER_TARGET s"
  "$BUILD/tests/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 \
      -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 -close_fd_mask=3 \
      -artifact_prefix="$BUILD/artifacts/${target}-" "$scratch" "tests/fuzz/corpus/$target"
  if [ "$MERGE" = "--merge" ]; then
    # The smallest set of inputs, old and new, that keeps every feature reached.
    merged="$BUILD/merged/$target"
    rm -rf "$merged"
    mkdir -p "$merged"
    "$BUILD/tests/fuzz/fuzz_$target" -merge=1 -max_len=65536 -close_fd_mask=3 \
        "$merged" "tests/fuzz/corpus/$target" "$scratch"
    rm -rf "tests/fuzz/corpus/$target"
    cp -r "$merged" "tests/fuzz/corpus/$target"
  fi
done
echo "fuzz.sh: no finding"
