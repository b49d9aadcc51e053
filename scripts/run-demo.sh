#!/usr/bin/env bash
# The main job: sets up and builds Tarvex, then runs the job-queue daemon on
# the embedded default configuration with stand-ins for the central manager
# and the resource manager (scripts/demo-schedd.sh), and, as root, the
# master with the real daemons as a one-machine cluster
# (scripts/demo-master.sh) and a step across three hosts in namespaces of
# their own (scripts/demo-cluster.sh).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)

bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/demo-schedd.sh" "$ROOT/build"
if ((EUID == 0)); then
  bash "$ROOT/scripts/demo-master.sh" "$ROOT/build"
  bash "$ROOT/scripts/demo-cluster.sh" "$ROOT/build"
else
  echo "run-demo: the master's and the cluster's demonstrations run as root only; skipped" >&2
fi
