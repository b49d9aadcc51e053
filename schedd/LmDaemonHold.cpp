// The hold of a step that reached the reject limit. The daemon holds the
// step itself: the hold bit and its times on the step, counted as held by
// the registry and stored with the step by the caller's store, so that it
// outlives a restart; a held step's start orders are refused until a
// release clears the bit. The caller holds the step lock.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kSystemHold = 1;
}  // namespace

void LmDaemon::holdStep(ScheddStep *record, int holdType) {
    LmStep *step = record->step();
    if (!step || !step->job() || !ScheddRegistry::isBuiltInSchedulerJob(step->job())) return;
    const int64_t now = time(nullptr);
    // Out of the state counters and back, so that the step counts as held;
    // the way back in counts no reject.
    const int rejects = record->rejectCount;
    registry_.dequeueStep(record);
    if (holdType == kSystemHold) {
        step->setFlags(step->flags() | Step::SYSTEM_HOLD);
        step->setLastSystemHoldTime(now);
        step->stepVars().holdType = StepVars::SYSTEM_HOLD;
    } else {
        step->setUserHold();
        step->stepVars().holdType = StepVars::USER_HOLD;
    }
    step->setLastHoldTime(now);
    registry_.enqueueStep(record);
    record->rejectCount = rejects;
    dprintfx(D::JOBFLOW, "holdStep: Step %s is on %s hold.\n", step->id().c_str(),
             holdType == kSystemHold ? "system" : "user");
}
