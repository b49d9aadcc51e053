// Drain, flush and resume of the daemon: while drained or draining it
// hands out no job numbers, and while in any of these states it starts no
// steps.
#include "runtime/base/Log.h"
#include "schedd/LmDaemon.h"

bool LmDaemon::scheddIsIdle() {
    StepCounts counts = registry_.stepCounts();
    return counts.running == 0 && counts.pending == 0 && counts.starting == 0 &&
           counts.removePending == 0;
}

// The walk that takes scale-across steps out of the local clusters belongs
// to a multicluster's main scale-across cluster, which this daemon does not
// serve; stopping new work needs only the state.
void LmDaemon::drainCommand(bool fromSpoolError) {
    dprintfx(D::COMMAND, "@@@ DrainSchedd\n");
    dprintfx(D::ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    drainState_ = scheddIsIdle() ? 1 : 2;
    dprintfx(D::ALWAYS, "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : %s\n",
             fromSpoolError ? "false" : "true");
    drainedBeforeSpoolError_ = !fromSpoolError;
    wakeContextTimer();
}

void LmDaemon::resumeCommand() {
    dprintfx(D::ALWAYS, "RESUME_COMMAND: Schedd is resuming..\n");
    dprintfx(D::COMMAND, "@@@ ResumeSchedd\n");
    drainedBeforeSpoolError_ = false;
    drainState_ = 0;
    wakeContextTimer();
}

void LmDaemon::flushCommand() {
    dprintfx(D::COMMAND, "@@@ FlushSchedd\n");
    dprintfx(D::JOBFLOW, "FLUSH_COMMAND: Schedd is flushing.\n");
    drainState_ = scheddIsIdle() ? 3 : 4;
    wakeContextTimer();
}
