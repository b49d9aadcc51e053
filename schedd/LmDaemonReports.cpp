// The step reports to the own central manager: the code a state is
// reported with, the report counters, and the queue they go out on. Only
// steps of the built-in scheduler are reported; external schedulers hear
// of state changes through their step-state events.
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "schedd/LmDaemon.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/TimeText.h"
#include "schedd/commands/StepReportOutbound.h"

namespace {
// The switch in tellCM and the overloads below choose among these. A step entering STATE_RUNNING
// has two of them, kStartedCode and kResumedCode, depending on the state it came from.
constexpr int kPendingCode = 114, kStartedCode = 9, kCompletedCode = 10, kRejectedCode = 11,
              kRemovedCode = 8, kVacatedCode = 12, kPreemptedCode = 98, kResumedCode = 99;

// A record without a step is refused just like one of an external scheduler, so a caller that gets
// true may use record->step() without a null test. The record itself must not be null, since its
// id is logged on refusal.
bool fromBuiltInScheduler(ScheddStep *record, const char *method) {
    LmStep *step = record->step();
    if (step && ScheddRegistry::isBuiltInSchedulerJob(step->job())) return true;
    dprintfx(D::GENERAL, "%s: The step %s is not from Tarv scheduler.\n", method,
             record->stepId().c_str());
    return false;
}
}  // namespace

// Reports a state that needs no further data, and passes the two that do to their own overloads: a
// rejection with an empty machine name, a completion with the step's completion code. Both return
// at once, so a step is not reported a second time by the code below.
void LmDaemon::tellCM(ScheddStep *record, int state) {
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, ZqMCluster*)";
    if (!fromBuiltInScheduler(record, method)) return;
    LmStep *step = record->step();
    if (state == Step::STATE_REJECTED) {
        tellCM(record, state, string());
        return;
    }
    if (state == Step::STATE_COMPLETED) {
        tellCM(record, state, step->completionCode());
        return;
    }
    int code = 0;
    switch (state) {
        case Step::STATE_PENDING: code = kPendingCode; break;
        case Step::STATE_RUNNING: code = kStartedCode; break;
        case Step::STATE_REMOVED: code = kRemovedCode; break;
        case Step::STATE_VACATED: code = kVacatedCode; break;
        case Step::STATE_PREEMPTED: code = kPreemptedCode; break;
        default:
            // Not runnable and the like: the central manager decided so
            // itself, and no code carries it.
            dprintfx(D::ALWAYS, "tellCM: Step %s: state %s is not reported to the central manager.\n",
                     record->stepId().c_str(), Step::stateName(state));
            return;
    }
    // A scale-across step is also reported through tellClusterCMs, before the report to the own
    // central manager is made. The completion and rejection overloads keep the same order.
    if (step->isScaleAcross()) tellClusterCMs(record, state);
    doTellCM(new JobStatusOutboundTransaction(code, step->id(), step->dispatchTime(),
                                              step->vacateAndHold ? 1 : 0),
             record, state);
}

// The previous state tells a resume from a start, as both end in STATE_RUNNING: coming from
// STATE_RESUME_PENDING the report carries code 99, from any other state code 9.
void LmDaemon::tellCM(ScheddStep *record, Step::state_code state, Step::state_code previous) {
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, Step::state_code)";
    if (!fromBuiltInScheduler(record, method)) return;
    if (state != Step::STATE_RUNNING) {
        dprintfx(D::ALWAYS,
                 "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
                 record->stepId().c_str());
        return;
    }
    LmStep *step = record->step();
    const int code = previous == Step::STATE_RESUME_PENDING ? kResumedCode : kStartedCode;
    doTellCM(new JobStatusOutboundTransaction(code, step->id(), step->dispatchTime(), 0), record,
             state);
}

// The state is passed in although just one value is accepted; another one is logged and nothing is
// sent or counted, so a completion code cannot go out with the wrong state.
void LmDaemon::tellCM(ScheddStep *record, int state, int completionCode) {
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, int, ZqMCluster*)";
    if (!fromBuiltInScheduler(record, method)) return;
    if (state != Step::STATE_COMPLETED) {
        dprintfx(D::ALWAYS,
                 "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
                 record->stepId().c_str());
        return;
    }
    LmStep *step = record->step();
    if (step->isScaleAcross()) tellClusterCMs(record, state, completionCode);
    doTellCM(new CMCompletionOutboundTransaction(kCompletedCode, step->id(), step->dispatchTime(),
                                                 completionCode),
             record, state);
}

// The machine may be empty, as it is when the general tellCM passes a rejection on. A state other
// than STATE_REJECTED is logged and dropped.
void LmDaemon::tellCM(ScheddStep *record, int state, const string &machine) {
    static const char *const method = "void LmDaemon::tellCM(ScheddStep*, Step::state_code, string&, ZqMCluster*)";
    if (!fromBuiltInScheduler(record, method)) return;
    if (state != Step::STATE_REJECTED) {
        dprintfx(D::ALWAYS,
                 "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
                 record->stepId().c_str());
        return;
    }
    LmStep *step = record->step();
    if (step->isScaleAcross()) tellClusterCMs(record, state, machine);
    doTellCM(new CMRejectOutboundTransaction(kRejectedCode, step->id(), step->dispatchTime(),
                                             machine),
             record, state);
}

// Common end of the reports: counts, logs, then queues the transaction once the status store
// allows it. With a null record there is nothing to count or to wait for, and the transaction is
// queued at once. A record that is given must have a step, which the tellCM overloads check
// beforehand.
void LmDaemon::doTellCM(OutboundTransAction *t, ScheddStep *record, int state) {
    if (!record) {
        queueJobUpdateToNegotiator(t);
        return;
    }
    {
        // The block ends before the logging and queueing, so count_lock is held for the increment
        // alone. Just these four states are counted; pending, running and preempted reports leave
        // the counters as they are.
        SemaphoreWriteGuard guard(registry_.count_lock);
        switch (state) {
            case Step::STATE_COMPLETED: ++reports_.completed; break;
            case Step::STATE_REJECTED: ++reports_.rejected; break;
            case Step::STATE_REMOVED: ++reports_.removed; break;
            case Step::STATE_VACATED: ++reports_.vacated; break;
            default: break;
        }
    }
    LmStep *step = record->step();
    // The state is STATE_RUNNING for a start and a resume alike, so the transaction's own number
    // is what tells them apart, both for the log and for the message to an interactive job.
    const bool resumed = t->number() == kResumedCode;
    if (resumed && step->job() && step->job()->isInteractive()) tellAPI(record);
    const char *name = resumed ? "JOB_RESUMED" : Step::stateName(state);
    dprintfx(D::COMMAND, "doTellCM: (%s)%s to CM\n", step->id().c_str(), name);
    dprintfx(D::JOBFLOW,
             "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
             step->id().c_str(), timeText(step->dispatchTime()).c_str(), name,
             step->machineCount());
    // The report follows the stored change it tells of.
    StatusStoreScope::afterDurable([this, t] { queueJobUpdateToNegotiator(t); });
}

// Works from the id alone, for when there is no record to hand. It uses the code of a removed
// step, but neither adds to the removed counter nor waits for a stored change.
void LmDaemon::reportStepGone(const string &stepId) {
    queueJobUpdateToNegotiator(new JobStatusOutboundTransaction(stepId, kRemovedCode));
}
