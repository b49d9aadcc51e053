#!/usr/bin/env bash
# Runs the built daemons across three hosts on this machine
# (testing/cluster_demo.cpp): each host a network, host-name and mount
# namespace of its own on a bridge, with its own master, configuration and
# directories, machine authentication on. A demo user's job whose step is
# placed on host2 and host3 runs on both; what each host's task wrote and
# its exit code are shown, then the step's accounting as the job-queue
# daemon recorded it.
#   scripts/demo-cluster.sh [BUILD_DIR]     (default: build/ of this tree)
# Run as root. The demo user (tarvdemo) is added when missing and removed
# again; the hosts' processes, namespaces and directories are removed at
# the end, also when the demonstration is interrupted. Where namespaces
# cannot be made, it says so and is skipped.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
DEMO=$BUILD/testing/cluster_demo
DEMO_USER=tarvdemo
# testing/cluster_demo.cpp: no namespaces here, interrupted.
EXIT_SKIPPED=77
EXIT_INTERRUPTED=130

if ((EUID != 0)); then
  echo "demo-cluster: the hosts' masters run as root; run this as root" >&2
  exit 1
fi
[[ -x $DEMO ]] || { echo "demo-cluster: $DEMO has not been built" >&2; exit 1; }

DEMO_PID=
MADE_USER=
cleanup() {
  # The program removes the hosts itself once it is told to stop.
  if [[ -n $DEMO_PID ]] && kill -0 "$DEMO_PID" 2>/dev/null; then
    kill -TERM "$DEMO_PID" 2>/dev/null || true
    wait "$DEMO_PID" 2>/dev/null || true
  fi
  if [[ -n $MADE_USER ]]; then userdel "$DEMO_USER" 2>/dev/null || true; fi
}
# A second signal must not cut the clean-up short.
interrupted() { # status
  trap '' INT TERM HUP
  echo "demo-cluster: interrupted" >&2
  exit "$1"
}
trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM
trap 'interrupted 129' HUP

begin=$(date +%s.%N)
echo "Three hosts in namespaces of their own, each with its master"
if ! id "$DEMO_USER" >/dev/null 2>&1; then
  useradd -M -N "$DEMO_USER" || { echo "demo-cluster: cannot add the demo user $DEMO_USER" >&2; exit 1; }
  MADE_USER=1
  echo "added the demo user $DEMO_USER"
fi

# In the background, so that a signal to this script reaches its trap at
# once and the program is told to stop.
"$DEMO" "$DEMO_USER" &
DEMO_PID=$!
status=0
wait "$DEMO_PID" || status=$?
DEMO_PID=
case $status in
  0) ;;
  "$EXIT_SKIPPED")
    echo "demo-cluster: network namespaces cannot be made here; the cluster demonstration is skipped"
    exit 0 ;;
  "$EXIT_INTERRUPTED") interrupted 130 ;;
  *) echo "demo-cluster: the cluster demonstration failed (status $status)" >&2; exit 1 ;;
esac

awk -v begin="$begin" -v end="$(date +%s.%N)" 'BEGIN { printf "\nDone in %.1f s.\n", end - begin }'
