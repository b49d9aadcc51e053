#!/usr/bin/env bash
# Sets up and builds Tarvex, then runs the round-trip demonstration: lists
# of model objects written by one process and read back by another over a
# socket, printed as they travel.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEMO="$ROOT/build/testing/roundtrip_demo"

bash "$ROOT/scripts/setup.sh"

if [[ ! -x $DEMO ]]; then
  echo "run-demo: the round-trip demonstration $DEMO has not been built;" >&2
  echo "run-demo: it is not part of this tree yet." >&2
  exit 1
fi
TARV_CATALOG="$ROOT/build/tarv.cat" exec "$DEMO" "$@"
