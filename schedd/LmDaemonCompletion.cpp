// How a dispatched step ends: completion once every machine is done, and
// the completion as removed or not runnable, under the step lock. The job
// end that follows the last step of a job is in LmDaemonJobEnd.cpp.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/StatusStoreScope.h"

namespace {
constexpr int kCompleteJob = 89;
constexpr int kRmStartdFiles = 17;
// Step flag: the interactive launcher is not told of the end.
constexpr int kNoApiNotice = 0x20000;
}  // namespace

void LmDaemon::handleCompletion(ScheddStep *record) {
    LmStep *step = record->step();
    ZqMachine *primary = record->machine(0);
    Status *ps = primary ? step->machineStatus(primary) : nullptr;
    const bool primaryDone = ps && ps->state() == Status::STATUS_COMPLETED;
    if (primaryDone) step->setCompletionCode(ps->completionCode());
    if (step->jobType() == Step::PARALLEL && primaryDone &&
        step->state() != Step::STATE_COMPLETE_PENDING) {
        dprintfx(D::ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n",
                 step->id().c_str(), record->machineCount() - 1);
        sendCommands(record, step, kCompleteJob, nullptr);
        registry_.requeueStep(record, Step::STATE_COMPLETE_PENDING);
    }
    bool done = true;
    for (int i = 0; i < record->machineCount(); ++i) {
        ZqMachine *m = record->machine(i);
        Status *s = m ? step->machineStatus(m) : nullptr;
        if (!s) continue;
        if (s->state() == Status::STATUS_IDLE || s->state() == Status::STATUS_REMOVED)
            record->requeueStep(i, Status::STATUS_COMPLETED);
        else if (s->state() != Status::STATUS_COMPLETED)
            done = false;
    }
    if (!done) return;
    if (step->vacateAfterCkpt || step->holdAfterCkpt)
        vacateStep(record, nullptr);
    else
        completeStep(record, Step::STATE_COMPLETED);
}

void LmDaemon::completeStep(ScheddStep *record, int state) {
    LmStep *step = record->step();
    if (step->checkpointPort >= 0 && !step->holdAfterCkpt && !step->vacateAfterCkpt &&
        !step->removeAfterCkpt) {
        step->completionDeferred = true;
        step->deferredCompletionState = state;
        return;
    }
    step->setCompletionTime(time(nullptr));
    step->recalcUsageTotal();
    std::unique_ptr<FairShareHashtable> fairShare;
    if (fairShareOn()) fairShare = getFairShareData(*step, "completeStep");
    const bool builtIn = step->job() && ScheddRegistry::isBuiltInSchedulerJob(step->job());
    storeCompleteStepStatus(step, state);
    const bool tellTheCM = !(record->flags & ScheddStep::CM_KNOWS_END);
    if (state == Step::STATE_REMOVED) {
        notifyUser(record, MAIL_COMPLETION, Step::STATE_REMOVED);
        if (tellTheCM) tellCM(record, Step::STATE_REMOVED);
    } else if (state == Step::STATE_NOT_RUN) {
        notifyUser(record, MAIL_NOT_RUNNABLE, Step::STATE_NOT_RUN);
    } else {
        notifyUser(record, MAIL_COMPLETION, Step::STATE_COMPLETED);
        if (tellTheCM) {
            dprintfx(D::JOBFLOW, "%s: Telling CM that step %s is complete.\n",
                     "void LmDaemon::completeStep(ScheddStep*, Step::state_code)",
                     step->id().c_str());
            tellCM(record, Step::STATE_COMPLETED, step->completionCode());
        }
    }
    // Order the file removal before the state change: a job end may take
    // the step away with its machine list.
    Vector<Vector<string>> groups;
    if (step->machineCount() > 0) step->getStartdNodes(groups);
    string id = step->id();
    const time_t dispatched = static_cast<time_t>(step->dispatchTime());
    const bool interactive = step->job() && step->job()->isInteractive() &&
                             !(step->flags() & kNoApiNotice);
    if (interactive) tellAPI(record);
    recordCkptFileName(step);
    for (int g = 0; g < groups.size(); ++g)
        if (groups[g].size() > 0) sendHierJobCmd(id, kRmStartdFiles, groups[g], nullptr, dispatched, nullptr);
    registry_.requeueStep(record, state);
    // The requeue may have ended the job and its steps with it: only the
    // data taken before is used.
    if (fairShare) chargeFairShare(std::move(fairShare), "LmDaemon::completeStep", builtIn);
}

void LmDaemon::completeNonRestartableJob(ScheddStep *record, int mail) {
    LmStep *step = record->step();
    dprintfx(D::ALWAYS, "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.\n", step->id().c_str());
    step->setCompletionTime(time(nullptr));
    notifyUser(record, static_cast<MailId>(mail), Step::STATE_REMOVED);
    tellCM(record, Step::STATE_REMOVED);
    // The removal below completes the step: the central manager has heard
    // of its end already.
    record->flags |= ScheddStep::CM_KNOWS_END;
    doJobRemoveCommand(record, nullptr);
}
