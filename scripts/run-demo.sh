#!/usr/bin/env bash
# The main job: sets up and builds Tarvex, then runs the job-queue daemon on
# the embedded default configuration with stand-ins for the central manager
# and the resource manager (scripts/demo-schedd.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

bash "$ROOT/scripts/setup.sh"
exec bash "$ROOT/scripts/demo-schedd.sh" "$ROOT/build"
