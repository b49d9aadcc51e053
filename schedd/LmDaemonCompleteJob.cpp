// The completion of an interactive job on an API client's request or when
// its heartbeat finds the submitting process gone: each step ends as its
// state allows. A step that has ended is removed or counted; any other is
// completed through its machines (CompleteJob orders), or at once as
// removed when it has none.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/process/Routes.h"
#include "schedd/HeartbeatTimer.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/TimeText.h"
#include "schedd/commands/StartdOrders.h"

namespace {
constexpr const char *kLabel = "int LmDaemon::completeJobCommand(string&, long)";

}  // namespace

// The callback looks up theLmDaemon each time it runs instead of keeping a pointer, so a heartbeat
// that finds no daemon gets -1 and touches nothing.
IntervalTimer *LmDaemon::createHeartbeatTimer(ScheddJob *job) {
    return new HeartbeatTimer(job, [](const string &id, int64_t submitTime) {
        return theLmDaemon ? theLmDaemon->completeJobCommand(id, submitTime) : -1;
    });
}

// Returns 0 when each step of the job was found and passed to completeJobStep. It returns -1 when
// the job is missing, is already being completed or has another submission time, or when a step
// lookup fails. After findJob succeeds, every return must first give the job reference back with
// rel_jobRef.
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
    // A submission time of 0 skips this check and accepts whatever job has the id. Otherwise the
    // times must match: a request with 1000 for a job submitted at 2000 is turned away, so an id
    // alone cannot end a different job.
    if (submitTime != 0 && submitTime != job->submitTime()) {
        dprintfx(D::ALWAYS, "CompleteJobCmd: found wrong job with id=%s submission time %s.\n",
                 id.c_str(), NLS_Time_r(job->submitTime()).c_str());
        record->rel_jobRef(kLabel);
        return -1;
    }
    if (submitTime != 0)
        dprintfx(D::GENERAL, "CompleteJobCmd: found job with id=%s submission time %s.\n",
                 id.c_str(), NLS_Time_r(submitTime).c_str());
    // Set before any step is touched, so that a second request, from the client or the heartbeat,
    // returns -1 above instead of completing the steps again.
    record->completeRequested = 1;
    record->stopHeartbeat();

    int result = 0;
    std::vector<string> stepIds;
    JobStep::Cursor at = nullptr;
    // The ids are gathered first because completeJobStep can remove a step or end the whole job,
    // which would pull the list from under a live cursor.
    for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at)) stepIds.push_back(s->id());
    for (const string &stepId : stepIds) {
        // Each step is looked up again by id, since handling an earlier one may have changed the
        // job. The reference held until rel_stepRef keeps the record usable while it is completed.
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
    if (!s) return;
    const bool interactive = record->job()->isInteractive();
    // Noted under the step lock but acted on only after UnLock, because ending the job takes other
    // locks.
    bool jobEnded = false;
    // Every state is handled under the step lock: the removal and the
    // count change the step as the status machine does.
    step->Lock(kLabel);
    const int state = s->state();
    switch (state) {
        case Step::STATE_REMOVE_PENDING:
        case Step::STATE_COMPLETED:
        case Step::STATE_REMOVED:
        case Step::STATE_NOT_RUN:
            if (interactive && (state == Step::STATE_REMOVED || state == Step::STATE_NOT_RUN))
                tellAPI(step);
            if (state != Step::STATE_REMOVED) {
                // A step that ended but is not yet removed goes through the normal removal. One
                // already in the removed state has only its count left to settle.
                removeStep(step, nullptr);
            } else if (!step->countedEnded) {
                // A step counts once, also when its removal counted it.
                step->countedEnded = true;
                // The result tells whether the job has ended with this step. Counting one step of
                // a two-step job twice could end the job while the other still runs.
                jobEnded = record->incrementCompletedCount();
            }
            break;
        default: completeOnMachines(step); break;
    }
    step->UnLock(kLabel);
    // The job's end takes the tree lock and its steps' locks.
    if (jobEnded) {
        // The spool directory is cleared first, while the job is still there to name it;
        // terminateJob may take the job away.
        clearSpoolDirectory(record->job(), 1);
        registry_.terminateJob(record->job(), 1, false);
    }
}

void LmDaemon::completeOnMachines(ScheddStep *step) {
    // The state changes before any order goes out. When handleCompletion later sees a parallel
    // step in this state, it does not send the CompleteJob orders a second time.
    registry_.requeueStep(step, Step::STATE_COMPLETE_PENDING);
    const int machines = step->machineCount();
    dprintfx(D::ALWAYS, "CompleteJobCmd: Sending step %s to %d machines.\n",
             step->stepId().c_str(), machines);
    // With no machines nobody would ever report an end, and the step would stay pending.
    // completeStep may still defer the end while a checkpoint is open.
    if (machines == 0) {
        completeStep(step, Step::STATE_REMOVED);
        return;
    }
    for (int j = 0; j < machines; ++j) {
        ZqMachine *m = step->machine(j);
        const string name = m ? m->name() : string();
        bool queued = false;
        if (m && Machine::get_machine(name)) {
            auto *order = new CompleteJobOutboundTransaction(step, j);
            // This extra reference keeps the order alive through the queue call and is dropped
            // afterwards whether or not the order was accepted.
            order->get_ref(kLabel);
            queued = Routes::queueToDaemon(name, ZQ_ROUTE_STARTD, order) != 0;
            order->rel_ref(kLabel);
        }
        if (queued)
            dprintfx(D::JOBFLOW, "CompleteJobCmd: Sending CompleteJobCmd to %s.\n", name.c_str());
        else
            dprintfx(D::ALWAYS, "CompleteJobCmd: Unable to queue CompleteJobCmd to %s.\n",
                     name.c_str());
    }
}

// Only checks and changes nothing: 0 means that the job exists with exactly this submission time.
// Unlike in completeJobCommand, 0 is no wildcard here and matches only a job whose own time is 0.
int LmDaemon::jobCheckCommand(const string &jobId, int64_t submitTime) {
    static const char *const label = "int LmDaemon::jobCheckCommand(string&, long)";
    string id = jobId;
    ScheddJob *record = registry_.findJob(id);
    if (!record) {
        dprintfx(D::ALWAYS, "JobCheckCmd: Cannot find ScheddJob for job %s.\n", id.c_str());
        return -1;
    }
    int result = -1;
    LmJob *job = record->job();
    if (!job) {
        dprintfx(D::ALWAYS, "JobCheckCmd: Cannot locate job with id=%s.\n", id.c_str());
    } else if (submitTime == job->submitTime()) {
        dprintfx(D::GENERAL, "JobCheckCmd: found job with id=%s submission time %s.\n", id.c_str(),
                 NLS_Time_r(submitTime).c_str());
        result = 0;
    } else {
        dprintfx(D::ALWAYS, "JobCheckCmd: found wrong job with id=%s submission time %s.\n",
                 id.c_str(), NLS_Time_r(job->submitTime()).c_str());
    }
    record->rel_jobRef(label);
    return result;
}
