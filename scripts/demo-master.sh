#!/usr/bin/env bash
# Runs the master daemon on a copy of the embedded default configuration
# (config/) as a one-machine cluster: the built programs in its bin/, the
# central-manager stand-in as its Tarv_negotiator (it starts every step
# that arrives on this machine), reserved loopback ports and a mail sink.
# The master starts the job-queue daemon, the execution daemon (with its
# starters) and the resource manager; a demo user submits jobs, whose steps
# run and end; each daemon is killed with SIGKILL and comes back, and
# SIGTERM to the master ends them all.
#   scripts/demo-master.sh [BUILD_DIR]     (default: build/ of this tree)
# Run as root (the master refuses other users). The demo user (tarvdemo)
# is added when missing and removed again; the cluster runs under the host
# name of the sample's machine stanza (localhost), in a host-name namespace
# of its own. Everything lives in a temporary directory that is removed at
# the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
WAIT_SECONDS=20
DEMO_USER=tarvdemo
PORT_LOCK_DIR=/tmp/tarvex-test-ports
PORT_FIRST=20000
PORT_COUNT=12000
declare -A PROGRAMS=(
  [Tarv_master]=$BUILD/master/Tarv_master [Tarv_schedd]=$BUILD/schedd/Tarv_schedd
  [Tarv_startd]=$BUILD/startd/Tarv_startd [Tarv_starter]=$BUILD/starter/Tarv_starter
  [Tarv_resource_mgr]=$BUILD/resmgr/Tarv_resource_mgr)
CM_STANDIN=$BUILD/testing/cm_standin
SUBMIT=$BUILD/testing/submit_standin
CHECKPRIV=$BUILD/tools/zqcheckpriv

if ((EUID != 0)); then
  echo "demo-master: the master runs as root; run this as root" >&2
  exit 1
fi
for program in "${PROGRAMS[@]}" "$CM_STANDIN" "$SUBMIT" "$CHECKPRIV"; do
  [[ -x $program ]] || { echo "demo-master: $program has not been built" >&2; exit 1; }
done

WORK=$(mktemp -d)
chmod 0755 "$WORK"
CONFIG=$WORK/config
LOGDIR=$CONFIG/run/log
MASTER_PID=
MADE_USER=

cleanup() {
  if [[ -n $MASTER_PID ]] && kill -0 "$MASTER_PID" 2>/dev/null; then
    kill -TERM "$MASTER_PID" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$MASTER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$MASTER_PID" 2>/dev/null || true
  fi
  # Each daemon leads its own process group, the starters in it.
  if [[ -s $LOGDIR/MasterLog ]]; then
    sed -n 's/.* started, pid = //p' "$LOGDIR/MasterLog" | while read -r pid; do
      kill -KILL -- "-$pid" 2>/dev/null || true
    done
  fi
  [[ -n $MADE_USER ]] && userdel "$DEMO_USER" 2>/dev/null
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
daemon_pids() {
  local d line=""
  for d in Tarv_schedd Tarv_startd Tarv_resource_mgr Tarv_negotiator; do line+="$d $(pid_of $d)  "; done
  echo "daemons: $line"
}

begin=$(date +%s.%N)
PORTS=()
for _ in $(seq 9); do reserve_port || fail "no free port"; done

section "The configuration"
cp -R "$ROOT/config" "$CONFIG"
mkdir -p "$LOGDIR" "$CONFIG/run/spool" "$CONFIG/run/savelogs" "$CONFIG/bin"
mkdir -m 0777 "$CONFIG/run/comm"
# Every user's steps make their directories in the execute directory.
mkdir -m 1777 "$CONFIG/run/execute" "$WORK/stdio"
chmod 0700 "$CONFIG/run/spool"
for name in "${!PROGRAMS[@]}"; do ln -s "${PROGRAMS[$name]}" "$CONFIG/bin/$name"; done
ln -s "$CHECKPRIV" "$CONFIG/bin/zqcheckpriv"
# The central manager: the stand-in, started by the master like a daemon;
# it reads its ports from the configuration and records into NegotiatorLog.
ln -s "$CM_STANDIN" "$CONFIG/bin/Tarv_negotiator"
printf '#!/bin/sh\ncat >> "%s"\n' "$WORK/mail" >"$WORK/mail-sink"
chmod 0755 "$WORK/mail-sink"
# root administers this copy.
sed -i 's/^TARV_ADMIN = .*/TARV_ADMIN = root/' "$CONFIG/Tarv_config"
{
  echo "MACHINE_AUTHENTICATION_OFF = true"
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
if ! id "$DEMO_USER" >/dev/null 2>&1; then
  useradd -M -N "$DEMO_USER" || fail "cannot add the demo user $DEMO_USER"
  MADE_USER=1
  echo "added the demo user $DEMO_USER"
fi
cat >"$WORK/job.sh" <<'JOB'
#!/bin/sh
echo "step of $(id -un) on $(hostname) in $(pwd), arguments: $*"
echo "a line on standard error" >&2
exit "$1"
JOB
chmod 0755 "$WORK/job.sh"

section "Starting Tarv_master"
# (The shell's own report of the caller's SIGKILL is left out.)
# The starter knows its machine by the host name alone: the cluster runs
# under the name of the sample's machine stanza.
status=$({ unshare --uts sh -c 'hostname localhost && exec "$@"' sh \
  env -i PATH=/usr/bin:/bin TARV_CONFIG="$CONFIG/Tarv.cfg" TARV_CATALOG="$BUILD/tarv.cat" \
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

section "Jobs of $DEMO_USER"
EVENTS=$LOGDIR/NegotiatorLog
# One job a line: the program and its arguments.
JOBS=("$WORK/job.sh 0 first" "$WORK/job.sh 3 second" "/bin/echo hello from the cluster")
IDS=()
for job in "${JOBS[@]}"; do
  read -r -a words <<<"$job"
  options=(--program "${words[0]}" --stdio "$WORK/stdio")
  for arg in "${words[@]:1}"; do options+=(--arg "$arg"); done
  line=$(setpriv --reuid="$DEMO_USER" --regid="$(id -g "$DEMO_USER")" --clear-groups \
    "$SUBMIT" "${options[@]}" "$CONFIG/run/comm/.schedd_sun" "$DEMO_USER" 1 0 0 1) ||
    fail "submit_standin failed: $line"
  echo "$job: $line"
  IDS+=("$(awk '{print $2}' <<<"$line").0")
done
wait_for "$EVENTS" "start ${IDS[0]} answer 1" 1 || fail "the central manager started no step"

section "Each step"
# The steps' ends come back to the central manager as CMCompletion (10),
# the exit status in the completion code.
ended() { grep -qF "report 10 $1 " "$EVENTS"; }
started() { grep -qF "start $1 answer 1" "$EVENTS"; }
for ((t = 0; t < WAIT_SECONDS * 10; t++)); do
  all=1
  for id in "${IDS[@]}"; do ended "$id" || { all=0; break; }; done
  ((all)) && break
  sleep 0.1
done
echo "the central manager stand-in started steps with JobStart (3) and heard of their ends:"
grep -E '^(start|report)' "$EVENTS" | indent
daemon_pids
for id in "${IDS[@]}"; do
  number=$(cut -d. -f2 <<<"$id")
  out=$WORK/stdio/$number.0.out
  err=$WORK/stdio/$number.0.err
  if ended "$id"; then
    code=$(grep -F "report 10 $id " "$EVENTS" | tail -n 1 | awk '{print $5}')
    outcome="exit code $((code >> 8))"
  elif started "$id"; then
    outcome="started, no end reported within $WAIT_SECONDS s"
  else
    outcome="not started within $WAIT_SECONDS s"
  fi
  started "$id" && { wait_for "$out" "" 1 || true; }
  echo "step $id: user $(stat -c %U "$out" 2>/dev/null || echo '?'), $outcome"
  echo "  standard output:"
  if [[ -s $out ]]; then indent <"$out"; else echo "    (none)"; fi
  echo "  standard error:"
  if [[ -s $err ]]; then indent <"$err"; else echo "    (empty)"; fi
done
gone=$(grep -c 'jobRef count decremented to 0. Job deleted' "$LOGDIR/ScheddLog" || true)
echo "jobs that have left the job queue: $gone of ${#IDS[@]}"

section "kill -9 of each daemon in turn"
for daemon in Tarv_schedd Tarv_startd Tarv_resource_mgr Tarv_negotiator; do
  old=$(pid_of "$daemon")
  kill -9 "$old"
  wait_for "$LOGDIR/MasterLog" "$daemon started, pid = " 2 || fail "$daemon was not restarted"
  echo "$daemon: pid $old killed, restarted as pid $(pid_of "$daemon")"
done
wait_for "$LOGDIR/ScheddLog" "Setting job key range" 2 || fail "the restarted job-queue daemon got no key range"
echo "Tarv_schedd after its restart: $(grep -F 'Job Queue read' "$LOGDIR/ScheddLog" | tail -n 1 | sed -E 's|^[0-9]+/[0-9]+ [0-9:]+ ||'), $(grep -F 'Setting job key range' "$LOGDIR/ScheddLog" | tail -n 1 | sed 's/.*: //')"
daemon_pids
echo "obituaries mailed: $(grep -c 'Sending obituary' "$LOGDIR/MasterLog" || true) (none for SIGKILL)"

section "SIGTERM to the master"
kill -TERM "$MASTER_PID"
for ((t = 0; t < WAIT_SECONDS * 10; t++)); do kill -0 "$MASTER_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$MASTER_PID" 2>/dev/null && fail "Tarv_master did not end within $WAIT_SECONDS s"
grep -E 'SIGTERM|Shutdown completed' "$LOGDIR/MasterLog" | sed -E 's|^[0-9]+/[0-9]+ ||' | indent
grep -qF "Shutdown completed, exit status 0" "$LOGDIR/MasterLog" || fail "the master did not end with 0"
# Living processes of this cluster: the daemons' process groups (a zombie
# waits only for its reaper).
alive() {
  sed -n 's/.* started, pid = //p' "$LOGDIR/MasterLog" | while read -r pgrp; do
    { pgrep -g "$pgrp" || true; } | while read -r p; do
      [[ $(ps -o stat= -p "$p" 2>/dev/null) == Z* ]] || echo "$p"
    done
  done
}
# A pool starter of the execution daemon killed above ends on its own
# once it notices that its daemon is gone.
for ((t = 0; t < WAIT_SECONDS * 10; t++)); do [[ -z $(alive) ]] && break; sleep 0.1; done
left=$(alive)
[[ -z $left ]] || fail "processes left behind: $left"
echo "every daemon has ended; nothing is left"
MASTER_PID=

awk -v begin="$begin" -v end="$(date +%s.%N)" 'BEGIN { printf "\nDone in %.1f s.\n", end - begin }'
