#!/usr/bin/env bash
# Sets up and builds Tarvex (normal build in build/, AddressSanitizer+UBSan
# build in build-san/), runs the whole test suite in both and prints CTest's
# summary for each. Exits non-zero when either build's tests fail.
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

echo "=== summary"
printf '%s\n' "${summaries[@]}"
exit "$status"
