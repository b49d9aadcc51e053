#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs
# each for a given time, a few at once; prints the executions each reached
# and exits non-zero when any found a crash, a hang, a leak or a sanitizer
# report (the input is left in build-fuzz/fuzz-artifacts/<target>/).
#   scripts/fuzz.sh [--seconds N] [--jobs J] [--seeds] [target...]
#     --seconds N  time per target (default 60)
#     --jobs J     targets at once (default 6, at most the processors)
#     --seeds      rewrite the seeds in fuzz/corpus/<target>/ first
# Each target reads fuzz/corpus/<target>/ (the seeds and the inputs of the
# faults found, kept in the tree) and keeps what it finds beyond them in
# build-fuzz/fuzz-corpus/<target>/.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD="$ROOT/build-fuzz"
SECONDS_EACH=60
JOBS=6
SEEDS=0
TARGETS=()
while (($#)); do
  case $1 in
    --seconds) SECONDS_EACH=$2; shift 2 ;;
    --jobs) JOBS=$2; shift 2 ;;
    --seeds) SEEDS=1; shift ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done
((JOBS > $(nproc))) && JOBS=$(nproc)

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVEX_FUZZ=ON -DTARVEX_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzz_targets fuzz_seeds >/dev/null

if ((SEEDS)); then
  "$BUILD/fuzz/fuzz_seeds" "$ROOT/fuzz/corpus" "$ROOT"
fi
if ((${#TARGETS[@]} == 0)); then
  for t in "$BUILD"/fuzz/fuzz_*; do
    name=$(basename "$t")
    [[ $name == fuzz_seeds ]] || TARGETS+=("${name#fuzz_}")
  done
fi

run_one() { # target
  local t=$1 log="$BUILD/fuzz-logs/$1.log"
  mkdir -p "$BUILD/fuzz-corpus/$t" "$BUILD/fuzz-artifacts/$t" "$ROOT/fuzz/corpus/$t"
  # Two gigabytes, and a hang is any input that takes more than ten seconds.
  "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/fuzz-artifacts/$t/" \
    "$BUILD/fuzz-corpus/$t" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1
}
export -f run_one
export BUILD ROOT SECONDS_EACH
mkdir -p "$BUILD/fuzz-logs"
status=0
printf '%s\n' "${TARGETS[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one {}' || status=1

echo "=== fuzz targets, $SECONDS_EACH s each"
for t in "${TARGETS[@]}"; do
  log="$BUILD/fuzz-logs/$t.log"
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |ERROR: libFuzzer|deadly signal|Test unit written' "$log"; then
    result="FAILED (see $log)"
    status=1
  else
    result=clean
  fi
  printf '%-16s %12s runs  %s\n' "$t" "${runs:-?}" "$result"
done
exit "$status"
