#!/usr/bin/env bash
# Sets up and builds Tarvex (normal build in build/, AddressSanitizer+UBSan
# build in build-san/), runs the whole test suite in both and prints CTest's
# summary for each, then runs every fuzz target for a few seconds (fuzz.sh,
# build-fuzz/) so that they keep building and stay clean. Exits non-zero
# when either build's tests fail or a fuzz target finds a fault.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc)
TEST_TIMEOUT=${TARVEX_TEST_TIMEOUT:-300}  # seconds per test

bash "$ROOT/scripts/setup.sh" --sanitize

status=0
summaries=()
for dir in build build-san; do
  echo "=== ctest in $dir"
  log="$ROOT/$dir/ctest-output.log"
  if (cd "$ROOT/$dir" && ctest --output-on-failure -j "$JOBS" --timeout "$TEST_TIMEOUT") 2>&1 |
      tee "$log"; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  summary=$(grep -E 'tests passed|No tests were found' "$log" | tail -n 1 || true)
  summaries+=("$dir: ${summary:-no CTest summary} ($result)")
done

echo "=== fuzz targets"
if bash "$ROOT/scripts/fuzz.sh" --seconds "${TARVEX_FUZZ_SECONDS:-5}"; then
  summaries+=("fuzz: every target clean (passed)")
else
  summaries+=("fuzz: a target found a fault, see build-fuzz/fuzz-logs/ (FAILED)")
  status=1
fi

echo "=== summary"
printf '%s\n' "${summaries[@]}"
exit "$status"
