// The completion of an interactive job on an API client's request or when
// its heartbeat finds the submitting process gone: each step ends as its
// state allows. The removal and completion of single steps and the orders
// to the execution daemons belong to the step lifecycle; until it is
// built, those requests are logged and nothing is claimed to be done.
#include <ctime>

#include "runtime/base/Log.h"
#include "schedd/HeartbeatTimer.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kLabel = "int LmDaemon::completeJobCommand(string&, long)";

}  // namespace

IntervalTimer *LmDaemon::createHeartbeatTimer(ScheddJob *job) {
    return new HeartbeatTimer(job, [](const string &id, int64_t submitTime) {
        return theLmDaemon ? theLmDaemon->completeJobCommand(id, submitTime) : -1;
    });
}

int LmDaemon::completeJobCommand(const string &jobId, int64_t submitTime) {
    string id = jobId;
    ScheddJob *record = registry_.findJob(id);
    if (!record) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: Cannot find ScheddJob for job %s.\n", id.c_str());
        return -1;
    }
    if (record->completeRequested) {
        dprintfx(D::JOBFLOW, "CompleteJobCmd: Job %s is in the process of being completed.\n",
                 id.c_str());
        record->rel_jobRef(kLabel);
        return -1;
    }
    LmJob *job = record->job();
    if (!job) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: Cannot locate job with id=%s.\n", id.c_str());
        record->rel_jobRef(kLabel);
        return -1;
    }
    if (submitTime != 0 && submitTime != job->submitTime()) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n",
                 id.c_str(), NLS_Time_r(job->submitTime()).c_str());
        record->rel_jobRef(kLabel);
        return -1;
    }
    if (submitTime != 0)
        dprintfx(D::GENERAL, "CompleteJobCmd: found job with id=%s submission time %s.\n",
                 id.c_str(), NLS_Time_r(submitTime).c_str());
    record->completeRequested = 1;
    record->stopHeartbeat();

    int result = 0;
    std::vector<string> stepIds;
    JobStep::Cursor at = nullptr;
    for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at)) stepIds.push_back(s->id());
    for (const string &stepId : stepIds) {
        ScheddStep *step = registry_.findStep(stepId, kLabel);
        if (!step) {
            dprintfx(D::ALWAYS, "CompleteJobCmd: Cannot find ScheddStep for step %s.\n",
                     stepId.c_str());
            result = -1;
            break;
        }
        completeJobStep(record, step);
        step->rel_stepRef(kLabel);
    }
    record->rel_jobRef(kLabel);
    return result;
}

void LmDaemon::completeJobStep(ScheddJob *record, ScheddStep *step) {
    LmStep *s = step->step();
    const int state = s ? s->state() : -1;
    const bool interactive = record->job()->isInteractive();
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_NOT_RUN:
            if (interactive && (state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN))
                logNotAvailable("The step report to the API listener", step->stepId());
            if (state == Step::STATE_REMOVED) {
                // The step counts once, through the counted mark.
                if (record->incrementCompletedCount()) {
                    clearSpoolDirectory(record->job(), 1);
                    registry_.terminateJob(record->job(), 1, false);
                }
            } else {
                logNotAvailable("The step removal", step->stepId());
            }
            return;
        default:
            break;
    }
    // A step in any other state is completed through its machines (or at
    // once as removed without any); until that is built it keeps its state
    // rather than wait in complete-pending for an order never sent.
    logNotAvailable("The completion through the step's machines", step->stepId());
}
