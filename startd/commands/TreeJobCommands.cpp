#include "startd/commands/TreeJobCommands.h"

#include "runtime/base/Log.h"
#include "runtime/store/StatusFile.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr int kVerify = 55;
constexpr const char *kLabel =
    "virtual int StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
}  // namespace

HierJobCmd *StartdJobCmd::allocStartdJobCmd() { return new StartdJobCmd; }

int StartdJobCmd::deliver(Semaphore *done, int &completion, HierarchicalCommunique &) {
    dprintfx(D::HIERARCHICAL, "H_JOBCMD: received transaction from schedd for step %s.\n",
             stepId.c_str());
    Startd *d = Startd::theStartd;
    step_ = d ? d->starterTable().getEntry(stepId, kLabel) : nullptr;
    completion = kTaken;
    if (command == kVerify) {
        dprintfx(D::HIERARCHICAL, "H_VERIFY: received transaction from schedd for step %s.\n",
                 stepId.c_str());
        if (d) verifyJob(completion);
    } else {
        dprintfx(D::HIERARCHICAL,
                 "H_JOBCMD: command %d for step %s is not served by this daemon yet.\n", command,
                 stepId.c_str());
    }
    if (step_) StartdStep::rel_ref(step_, kLabel);
    step_ = nullptr;
    if (done) done->v();
    return 1;
}

// The step's state as this machine knows it: an active step of the
// order's dispatch reports its status again, a step that ended here is
// re-reported from its kept file, and a step this machine has no data for
// answers so, which tells the job-queue daemon that the step is not here.
void StartdJobCmd::verifyJob(int &completion) {
    Startd *d = Startd::theStartd;
    completion = kNoStepData;
    const string kept = StatusFile::fileName(d->terminatedDirectory(), stepId);
    if (step_) {
        if (step_->dispatchTime() == dispatchTime) completion = kTaken;
    } else if (StatusFile::validStepId(stepId)) {
        // The execute directory first: a step taken up meanwhile that has
        // ended moves its record from there to the terminated directory.
        if (StatusFile(d->executeDirectory(), stepId).fileExists()) {
            // Not in the table yet, but its record is here: the step is
            // being taken up after a restart (or entered by its start),
            // and that reports it.
            dprintfx(D::HIERARCHICAL,
                     "VERIFY_JOB: Step %s is not listed yet; its own report follows.\n",
                     stepId.c_str());
            completion = kTaken;
            return;
        }
        StatusFile file(kept);
        int64_t dispatched = 0;
        if (file.fileExists() &&
            file.restoreInt64(StartdStep::REC_DISPATCH_TIME, dispatched) == 0 &&
            dispatched == dispatchTime)
            completion = kEndedHere | 1;
    }
    if (completion & 2) {
        SemaphoreWriteGuard status(step_->statusLock);
        step_->processStatus();
    } else if (completion & kEndedHere) {
        d->reconstruct_terminated_step(kept);
    } else {
        dprintfx(D::ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.c_str(),
                 "UNKNOWN");
        if (step_) d->starterTable().terminate_job(0, stepId);
    }
}
