// Drain, flush and resume of the daemon: while drained or draining it
// hands out no job numbers, and while in any of these states it starts no
// steps.
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmStep.h"

bool LmDaemon::scheddIsIdle() {
    StepCounts counts = registry_.stepCounts();
    return counts.running == 0 && counts.pending == 0 && counts.starting == 0 &&
           counts.removePending == 0;
}

namespace {
// States of a scale-across step that keep its local clusters through a
// drain: dispatched, ending or ended.
bool keepsClustersWhenDrained(int state) {
    return (state >= 1 && state <= 8) || state == 10 || state == 12 || state == 19;
}
}  // namespace

void LmDaemon::removeScaleAcrossStepsFromLocalClusters() {
    static const char *const label = "void LmDaemon::drainCommand(bool)";
    // The steps are locked one at a time after the tree lock is released.
    for (ScheddStep *record : registry_.referencedSteps(label)) {
        record->Lock(label);
        LmStep *step = record->step();
        if (step && step->isScaleAcross() && !keepsClustersWhenDrained(step->state())) {
            dprintfx(D::JOBFLOW, "Remove scale-across step %s from all local clusters.\n",
                     step->id().c_str());
            tellClusterCMs(record, Step::STATE_REMOVED);
            step->removeAllStepClusters();
        }
        record->UnLock(label);
        record->rel_stepRef(label);
    }
}

// The caller holds the "Configuration" lock for write.
void LmDaemon::drainCommand(bool fromSpoolError) {
    dprintfx(D::COMMAND, "@@@ DrainSchedd\n");
    dprintfx(D::ALWAYS, "DRAIN_COMMAND: Schedd is draining.\n");
    ZqCluster *c = cluster();
    if (c && c->isScaleAcrossMain()) removeScaleAcrossStepsFromLocalClusters();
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
