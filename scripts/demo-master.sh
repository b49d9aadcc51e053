#!/usr/bin/env bash
# Runs the master daemon on a copy of the embedded default configuration
# (config/) as a one-machine cluster: the built programs in its bin/, the
# central-manager stand-in as its Tarv_negotiator, reserved loopback ports
# and a mail sink. The master starts the job-queue daemon, the execution
# daemon (with its starters) and the resource manager; jobs are submitted,
# each daemon is killed with SIGKILL and comes back, and SIGTERM to the
# master ends them all.
#   scripts/demo-master.sh [BUILD_DIR]     (default: build/ of this tree)
# Run as root (the master refuses other users). Everything lives in a
# temporary directory that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WAIT_SECONDS=20
JOBS=3
STEPS=2
PORT_LOCK_DIR=/tmp/tarvex-test-ports
PORT_FIRST=20000
PORT_COUNT=12000
declare -A PROGRAMS=(
  [Tarv_master]=$BUILD/master/Tarv_master [Tarv_schedd]=$BUILD/schedd/Tarv_schedd
  [Tarv_startd]=$BUILD/startd/Tarv_startd [Tarv_starter]=$BUILD/starter/Tarv_starter
  [Tarv_resource_mgr]=$BUILD/resmgr/Tarv_resource_mgr)
CM_STANDIN=$BUILD/testing/cm_standin
SUBMIT=$BUILD/testing/submit_standin

if ((EUID != 0)); then
  echo "demo-master: the master runs as root; run this as root" >&2
  exit 1
fi
for program in "${PROGRAMS[@]}" "$CM_STANDIN" "$SUBMIT"; do
  [[ -x $program ]] || { echo "demo-master: $program has not been built" >&2; exit 1; }
done

WORK=$(mktemp -d)
chmod 0755 "$WORK"
CONFIG=$WORK/config
LOGDIR=$CONFIG/run/log
MASTER_PID=

cleanup() {
  if [[ -n $MASTER_PID ]] && kill -0 "$MASTER_PID" 2>/dev/null; then
    kill -TERM "$MASTER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$MASTER_PID" 2>/dev/null || break; sleep 0.1; done
  fi
  pkill -9 -f -- "$WORK/" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

section() { printf '\n== %s ==\n' "$*"; }
indent() { sed 's/^/    /'; }
fail() {
  echo "demo-master: $*" >&2
  [[ -s $LOGDIR/MasterLog ]] && tail -n 15 "$LOGDIR/MasterLog" | indent >&2
  exit 1
}
port_in_use() { [[ -n $(ss -Htanu "( sport = :$1 )") ]]; }
reserve_port() {
  local attempt port lock fd
  mkdir -m 1777 "$PORT_LOCK_DIR" 2>/dev/null || [[ -d $PORT_LOCK_DIR ]]
  for ((attempt = 0; attempt < 200; attempt++)); do
    port=$((PORT_FIRST + (RANDOM * 32768 + RANDOM) % PORT_COUNT))
    lock=$PORT_LOCK_DIR/$port
    [[ -L $lock ]] && continue
    { exec {fd}<>"$lock" || exec {fd}<"$lock"; } 2>/dev/null || continue
    if flock -n "$fd" && ! port_in_use "$port"; then
      PORTS+=("$port")
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}
# Waits (bounded) until file holds text on at least count lines.
wait_for() { # file, text, count
  local tenths
  for ((tenths = 0; tenths < WAIT_SECONDS * 10; tenths++)); do
    (($(grep -cF -- "$2" "$1" 2>/dev/null || true) >= $3)) && return 0
    sleep 0.1
  done
  return 1
}
# The pid of the last start of a daemon, from the master's log.
pid_of() { grep -F "$1 started, pid = " "$LOGDIR/MasterLog" | tail -n 1 | sed 's/.*pid = //'; }

begin=$(date +%s.%N)
PORTS=()
for _ in $(seq 9); do reserve_port || fail "no free port"; done

section "The configuration"
cp -R "$ROOT/config" "$CONFIG"
mkdir -p "$LOGDIR" "$CONFIG/run/spool" "$CONFIG/run/execute" "$CONFIG/run/savelogs" "$CONFIG/bin"
mkdir -m 0777 "$CONFIG/run/comm"
chmod 0700 "$CONFIG/run/spool"
for name in "${!PROGRAMS[@]}"; do ln -s "${PROGRAMS[$name]}" "$CONFIG/bin/$name"; done
# The central manager: the stand-in, started by the master like a daemon.
printf '#!/bin/sh\nexec "%s" 127.0.0.1 %s %s "%s"\n' "$CM_STANDIN" "${PORTS[7]}" "${PORTS[8]}" \
  "$WORK/cm-events" >"$CONFIG/bin/Tarv_negotiator"
chmod 0755 "$CONFIG/bin/Tarv_negotiator"
printf '#!/bin/sh\ncat >> "%s"\n' "$WORK/mail" >"$WORK/mail-sink"
chmod 0755 "$WORK/mail-sink"
# root administers this copy, so that no user has to be made.
sed -i 's/^TARV_ADMIN = .*/TARV_ADMIN = root/' "$CONFIG/Tarv_config"
{
  echo "MACHINE_AUTHENTICATION_OFF = true"
  echo "ALLOW_ROOT_JOBS = true"
  echo "MAIL_PROGRAM = $WORK/mail-sink"
  echo "SCHEDD_DEBUG = D_JOBFLOW"
  echo "MASTER_STREAM_PORT = ${PORTS[0]}"
  echo "MASTER_DGRAM_PORT = ${PORTS[1]}"
  echo "SCHEDD_STREAM_PORT = ${PORTS[2]}"
  echo "SCHEDD_STATUS_PORT = ${PORTS[3]}"
  echo "STARTD_STREAM_PORT = ${PORTS[4]}"
  echo "STARTD_DGRAM_PORT = ${PORTS[5]}"
  echo "RESOURCE_MGR_PORT = ${PORTS[6]}"
  echo "NEGOTIATOR_STREAM_PORT = ${PORTS[7]}"
  echo "COLLECTOR_DGRAM_PORT = ${PORTS[8]}"
} >"$WORK/added"
{ echo; echo "# Added for a demonstration on this machine alone."; cat "$WORK/added"; } \
  >>"$CONFIG/Tarv_config"
echo "A copy of config/ in $CONFIG with the built programs in bin/; added:"
indent <"$WORK/added"

section "Starting Tarv_master"
# (The shell's own report of the caller's SIGKILL is left out.)
status=$({ env -i PATH=/usr/bin:/bin TARV_CONFIG="$CONFIG/Tarv.cfg" TARV_CATALOG="$BUILD/tarv.cat" \
  TARV_LOG_DUMP_DIR="$WORK" "$CONFIG/bin/Tarv_master" >"$WORK/master.out" 2>&1 && echo 0 || echo $?; } 2>/dev/null)
indent <"$WORK/master.out"
# The master releases whoever started it with SIGKILL once its checks pass.
((status == 137)) || fail "Tarv_master did not come up (status $status)"
for daemon in Tarv_negotiator Tarv_schedd Tarv_startd Tarv_resource_mgr; do
  wait_for "$LOGDIR/MasterLog" "$daemon started, pid = " 1 || fail "$daemon was not started"
done
MASTER_PID=$(ps -o ppid= -p "$(pid_of Tarv_schedd)" | tr -d ' ')
echo "the caller returned once the master was ready; Tarv_master is pid $MASTER_PID"
grep -E 'started, pid' "$LOGDIR/MasterLog" | sed -E 's|^[0-9]+/[0-9]+ ||' | indent
wait_for "$LOGDIR/ScheddLog" "Setting job key range" 1 || fail "the job-queue daemon got no key range"
wait_for "$LOGDIR/StartdLog" "Listening on stream port" 1 || fail "the execution daemon did not listen"
echo "Tarv_schedd: $(grep -F 'Setting job key range' "$LOGDIR/ScheddLog" | tail -n 1 | sed 's/.*: //')"

section "Submitting $JOBS jobs of $STEPS steps as root"
"$SUBMIT" "$CONFIG/run/comm/.schedd_sun" root "$JOBS" 4096 2048 "$STEPS" | indent ||
  fail "submit_standin failed"
wait_for "$WORK/cm-events" "negotiator 7" "$JOBS" || fail "the central manager did not hear of the jobs"
echo "the central manager stand-in heard JobArrived (7) $JOBS times"

section "kill -9 of each daemon in turn"
for daemon in Tarv_schedd Tarv_startd Tarv_resource_mgr Tarv_negotiator; do
  old=$(pid_of "$daemon")
  kill -9 "$old"
  wait_for "$LOGDIR/MasterLog" "$daemon started, pid = " 2 || fail "$daemon was not restarted"
  echo "$daemon: pid $old killed, restarted as pid $(pid_of "$daemon")"
done
wait_for "$LOGDIR/ScheddLog" "Setting job key range" 2 || fail "the restarted job-queue daemon got no key range"
echo "Tarv_schedd after its restart: $(grep -F 'Job Queue read' "$LOGDIR/ScheddLog" | tail -n 1 | sed -E 's|^[0-9]+/[0-9]+ [0-9:]+ ||'), $(grep -F 'Setting job key range' "$LOGDIR/ScheddLog" | tail -n 1 | sed 's/.*: //')"
echo "obituaries mailed: $(grep -c '^Subject:' "$WORK/mail" 2>/dev/null || echo 0) (none for SIGKILL)"

section "SIGTERM to the master"
kill -TERM "$MASTER_PID"
for ((t = 0; t < WAIT_SECONDS * 10; t++)); do kill -0 "$MASTER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$MASTER_PID" 2>/dev/null && fail "Tarv_master did not end within $WAIT_SECONDS s"
grep -E 'SIGTERM|Shutdown completed' "$LOGDIR/MasterLog" | sed -E 's|^[0-9]+/[0-9]+ ||' | indent
grep -qF "Shutdown completed, exit status 0" "$LOGDIR/MasterLog" || fail "the master did not end with 0"
# Living processes of this cluster (a zombie waits only for its reaper).
alive() { { pgrep -f -- "$WORK/" || true; } | while read -r p; do
  [[ $(ps -o stat= -p "$p" 2>/dev/null) == Z* ]] || echo "$p"; done; }
# A pool starter of the execution daemon killed above ends on its own
# once it notices that its daemon is gone.
for ((t = 0; t < WAIT_SECONDS * 10; t++)); do [[ -z $(alive) ]] && break; sleep 0.1; done
left=$(alive)
[[ -z $left ]] || fail "processes left behind: $left"
echo "every daemon has ended; nothing is left"
MASTER_PID=

awk -v begin="$begin" -v end="$(date +%s.%N)" 'BEGIN { printf "\nDone in %.1f s.\n", end - begin }'
