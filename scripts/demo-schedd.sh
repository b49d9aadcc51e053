#!/usr/bin/env bash
# Runs the job-queue daemon on a copy of the embedded default configuration
# (config/), with the central-manager and resource-manager stand-ins on
# loopback: submits jobs, shows where they went, kills the daemon with
# SIGKILL, restarts it to show the jobs come back, and stops it with SIGTERM.
#   scripts/demo-schedd.sh [BUILD_DIR]     (default: build/ of this tree)
# Everything lives in a temporary directory that is removed at the end.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
SCHEDD=$BUILD/schedd/Tarv_schedd
CM_STANDIN=$BUILD/testing/cm_standin
RM_STANDIN=$BUILD/testing/rm_standin
SUBMIT=$BUILD/testing/submit_standin
# The embedded configuration's only machine, localhost, has this address;
# it runs both managers, so their stand-ins listen here.
MANAGER_ADDRESS=127.0.0.1
WAIT_SECONDS=20
JOBS=3
STEPS=2
# The ports tests hold through lock files (testing/ReservedPort.cpp); the
# demonstration takes its ports the same way, so a test run beside it never
# gets one of them.
PORT_LOCK_DIR=/tmp/tarvex-test-ports
PORT_FIRST=20000
PORT_COUNT=12000

for program in "$SCHEDD" "$CM_STANDIN" "$RM_STANDIN" "$SUBMIT"; do
  if [[ ! -x $program ]]; then
    echo "demo-schedd: $program has not been built (run scripts/setup.sh)" >&2
    exit 1
  fi
done

WORK=$(mktemp -d)
declare -A RUNNING=()  # pid -> name, for every child not yet reaped

# True while pid is a child of this script that has not ended. The shell
# reaps children as they end, so a pid it reaped may belong to another
# process by now: the parent tells.
running() {
  local parent state
  read -r parent state < <(ps -o ppid=,stat= -p "$1" 2>/dev/null) || return 1
  [[ $parent == "$$" && $state != Z* ]]
}

# SIGKILL, reaped at once, so that the shell reports nothing of it;
# EXIT_STATUS is the status.
kill_hard() { # pid
  EXIT_STATUS=0
  if running "$1"; then kill -9 "$1"; fi
  { wait "$1"; } 2>/dev/null || EXIT_STATUS=$?
  unset "RUNNING[$1]"
}

cleanup() {
  local pid
  for pid in "${!RUNNING[@]}"; do kill_hard "$pid" || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

section() { printf '\n== %s ==\n' "$*"; }
indent() { sed 's/^/    /'; }

CONFIG=$WORK/config
LOG=$CONFIG/run/log/ScheddLog
SPOOL=$CONFIG/run/spool
SOCKET=$CONFIG/run/comm/.schedd_sun
CM_EVENTS=$WORK/cm-events
RM_EVENTS=$WORK/rm-events

fail() {
  echo "demo-schedd: $*" >&2
  if [[ -s $LOG ]]; then
    echo "demo-schedd: the daemon's log ends with:" >&2
    tail -n 15 "$LOG" | indent >&2
  fi
  for out in "$WORK"/*.out "$WORK"/*.fatal.*; do
    [[ -s $out ]] || continue
    echo "demo-schedd: ${out##*/}:" >&2
    tail -n 15 "$out" | indent >&2
  done
  exit 1
}

port_in_use() { [[ -n $(ss -Htanu "( sport = :$1 )") ]]; }

# Appends to PORTS a port that is free and held by a lock file until this
# script ends.
reserve_port() {
  local attempt port lock fd
  mkdir -m 1777 "$PORT_LOCK_DIR" 2>/dev/null || [[ -d $PORT_LOCK_DIR ]]
  for ((attempt = 0; attempt < 200; attempt++)); do
    port=$((PORT_FIRST + (RANDOM * 32768 + RANDOM) % PORT_COUNT))
    lock=$PORT_LOCK_DIR/$port
    [[ -L $lock ]] && continue
    # Another user's lock file can still be locked through a read-only descriptor.
    { exec {fd}<>"$lock" || exec {fd}<"$lock"; } 2>/dev/null || continue
    if flock -n "$fd" && ! port_in_use "$port"; then
      PORTS+=("$port")
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}

# Starts a program in the background; its output goes to $WORK/<name>.out.
start() { # name, program, arguments...
  local name=$1
  shift
  "$@" >"$WORK/$name.out" 2>&1 &
  RUNNING[$!]=$name
  STARTED_PID=$!
}

# Waits (bounded) until pid ended and reaps it; EXIT_STATUS is its status.
reap() { # pid
  local tenths
  for ((tenths = 0; tenths < WAIT_SECONDS * 10; tenths++)); do
    running "$1" || break
    sleep 0.1
  done
  running "$1" && return 1
  EXIT_STATUS=0
  wait "$1" || EXIT_STATUS=$?
  unset "RUNNING[$1]"
}

# Lines of file after its first skip ones that hold text.
count_lines() { # file, text, skip
  [[ -f $1 ]] || { echo 0; return; }
  tail -n +"$(($3 + 1))" "$1" | grep -cF -- "$2" || true
}

# Waits (bounded) until file holds text on count lines after its first skip
# ones; gives up early when pid ends.
wait_for_lines() { # file, text, skip, pid, count
  local tenths seen
  for ((tenths = 0; tenths < WAIT_SECONDS * 10; tenths++)); do
    seen=$(count_lines "$1" "$2" "$3")
    ((${seen:-0} >= $5)) && return 0
    running "$4" || return 1
    sleep 0.1
  done
  return 1
}

lines_of() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }

# The log's lines after the first skip ones that match pattern, without the date.
log_lines() { # skip, extended pattern
  tail -n +"$(($1 + 1))" "$LOG" | { grep -E -- "$2" || true; } | sed -E 's|^[0-9]+/[0-9]+ ||' |
    indent
}

# A stand-in's recorded requests after the first skip lines, named.
show_events() { # file, skip
  local role number meaning
  tail -n +"$(($2 + 1))" "$1" | while read -r role number; do
    [[ $role == ready ]] && continue
    case $role:$number in
      negotiator:7) meaning="JobArrived: a new job, acknowledged" ;;
      negotiator:22) meaning="ResetCM: the daemon has (re)started" ;;
      resmgr:22) meaning="ResetResMgr: answered with the job-key base" ;;
      *:24) meaning="ScheddShutdown: the daemon is stopping" ;;
      *) meaning="" ;;
    esac
    printf '    %-10s %-4s %s\n' "$role" "$number" "$meaning"
  done
}

SCHEDD_PID=
# Starts the daemon and waits (bounded) until it listens.
start_schedd() {
  local skip
  skip=$(lines_of "$LOG")
  start schedd env -i PATH=/usr/bin:/bin TARV_CONFIG="$CONFIG/Tarv.cfg" \
    TARV_CATALOG="$BUILD/tarv.cat" TARV_LOG_DUMP_DIR="$WORK" "$SCHEDD" -f
  SCHEDD_PID=$STARTED_PID
  if ! wait_for_lines "$LOG" "Listening on stream port ${PORTS[0]}" "$skip" "$SCHEDD_PID" 1; then
    running "$SCHEDD_PID" && fail "Tarv_schedd did not come up within ${WAIT_SECONDS} s"
    fail "Tarv_schedd ended before it listened"
  fi
  [[ -S $SOCKET ]] || fail "Tarv_schedd listens, but its socket $SOCKET is missing"
}

submit() { # jobs
  local status=0
  "$SUBMIT" "$SOCKET" "$USER_NAME" "$1" 4096 2048 "$STEPS" | indent || status=$?
  ((status == 0)) || fail "submit_standin exited with $status"
}

begin=$(date +%s.%N)
USER_NAME=$(id -un)
PORTS=()
for _ in 1 2 3 4 5; do
  reserve_port || fail "no free port in $PORT_FIRST..$((PORT_FIRST + PORT_COUNT - 1))"
done
SCHEDD_STREAM_PORT=${PORTS[0]} SCHEDD_STATUS_PORT=${PORTS[1]}
NEGOTIATOR_PORT=${PORTS[2]} COLLECTOR_PORT=${PORTS[3]} RESMGR_PORT=${PORTS[4]}

echo "Tarv_schedd on the embedded default configuration, with stand-ins for both managers"
section "The configuration"
cp -R "$ROOT/config" "$CONFIG"
# The embedded configuration keeps everything the daemons write under run/.
mkdir -p "$CONFIG/run/log" "$CONFIG/run/comm"
mkdir -m 0700 "$SPOOL"
printf '#!/bin/sh\ncat >> "%s"\n' "$WORK/mail" >"$WORK/mail-sink"
chmod 0755 "$WORK/mail-sink"
{
  echo "MACHINE_AUTHENTICATION_OFF = true"
  echo "SCHEDD_STREAM_PORT = $SCHEDD_STREAM_PORT"
  echo "SCHEDD_STATUS_PORT = $SCHEDD_STATUS_PORT"
  echo "NEGOTIATOR_STREAM_PORT = $NEGOTIATOR_PORT"
  echo "COLLECTOR_DGRAM_PORT = $COLLECTOR_PORT"
  echo "RESOURCE_MGR_PORT = $RESMGR_PORT"
  echo "MAIL_PROGRAM = $WORK/mail-sink"
  echo "SCHEDD_DEBUG = D_JOBFLOW"
  if ((EUID == 0)); then echo "ALLOW_ROOT_JOBS = true"; fi
} >"$WORK/added"
{
  echo
  echo "# Added for a demonstration on this machine alone."
  cat "$WORK/added"
} >>"$CONFIG/Tarv_config"
echo "A copy of config/ in $CONFIG; added to its Tarv_config:"
indent <"$WORK/added"
echo "Central manager and resource manager: localhost ($MANAGER_ADDRESS), as configured."

section "Starting the manager stand-ins and Tarv_schedd"
start cm "$CM_STANDIN" "$MANAGER_ADDRESS" "$NEGOTIATOR_PORT" "$COLLECTOR_PORT" "$CM_EVENTS"
CM_PID=$STARTED_PID
start rm "$RM_STANDIN" "$MANAGER_ADDRESS" "$RESMGR_PORT" "$RM_EVENTS"
RM_PID=$STARTED_PID
wait_for_lines "$CM_EVENTS" ready 0 "$CM_PID" 1 ||
  fail "the central manager stand-in did not start"
wait_for_lines "$RM_EVENTS" ready 0 "$RM_PID" 1 ||
  fail "the resource manager stand-in did not start"
echo "central manager stand-in: negotiator $MANAGER_ADDRESS:$NEGOTIATOR_PORT," \
  "collector $MANAGER_ADDRESS:$COLLECTOR_PORT"
echo "resource manager stand-in: $MANAGER_ADDRESS:$RESMGR_PORT"
start_schedd
echo "Tarv_schedd (pid $SCHEDD_PID) listens on ports $SCHEDD_STREAM_PORT and" \
  "$SCHEDD_STATUS_PORT and on $SOCKET"

section "Submitting $JOBS jobs of $STEPS steps as $USER_NAME"
submit "$JOBS"
wait_for_lines "$CM_EVENTS" "negotiator 7" 0 "$CM_PID" "$JOBS" ||
  fail "the central manager stand-in did not hear of all $JOBS jobs"

section "What the manager stand-ins received"
echo "central manager:"
show_events "$CM_EVENTS" 0
echo "resource manager:"
show_events "$RM_EVENTS" 0

section "The spool"
compgen -G "$SPOOL/job[0-9]*" >/dev/null || fail "the spool holds no job files"
(cd "$SPOOL" && stat -c '%A %6s  %n' job[0-9]*) | indent
queues=("$SPOOL"/*.dir)
queues=("${queues[@]##*/}")
echo "    and the queues ${queues[*]%.dir} (each .dir, .pag and .log)"

section "The daemon's log, key lines"
log_lines 0 'STARTING UP|WARNING|administrator|Job Queue read|Listening on|job key range'
log_lines 0 'GET_JOBID|JOB_ARRIVED|RECEIVE_EXECUTABLES|JOB_NEW'

section "kill -9, then a restart"
kill_hard "$SCHEDD_PID"
echo "Tarv_schedd (pid $SCHEDD_PID) killed: status $EXIT_STATUS"
cm_seen=$(lines_of "$CM_EVENTS") rm_seen=$(lines_of "$RM_EVENTS") log_seen=$(lines_of "$LOG")
start_schedd
echo "restarted as pid $SCHEDD_PID; its log:"
log_lines "$log_seen" 'STARTING UP|marked|Job Queue read|Listening on'
(($(count_lines "$LOG" "Job Queue read: $JOBS jobs." "$log_seen") == 1)) ||
  fail "the restarted daemon did not read back the $JOBS jobs"
echo "one more job:"
submit 1
wait_for_lines "$CM_EVENTS" "negotiator 7" "$cm_seen" "$CM_PID" 1 ||
  fail "the central manager stand-in did not hear of the new job"

section "SIGTERM"
log_seen=$(lines_of "$LOG")
kill -TERM "$SCHEDD_PID"
reap "$SCHEDD_PID" || fail "Tarv_schedd did not end within ${WAIT_SECONDS} s of SIGTERM"
log_lines "$log_seen" 'SIGTERM|shutting down|Shutdown completed'
echo "the central manager since the restart:"
show_events "$CM_EVENTS" "$cm_seen"
echo "the resource manager since the restart:"
show_events "$RM_EVENTS" "$rm_seen"
if [[ -s $WORK/mail ]]; then
  echo "mail sent by the daemon: $(wc -l <"$WORK/mail") lines in the mail sink"
else
  echo "mail sent by the daemon: none"
fi
echo "Tarv_schedd exit status: $EXIT_STATUS"
((EXIT_STATUS == 0)) || fail "Tarv_schedd ended with status $EXIT_STATUS after SIGTERM"

awk -v begin="$begin" -v end="$(date +%s.%N)" 'BEGIN { printf "\nDone in %.1f s.\n", end - begin }'
