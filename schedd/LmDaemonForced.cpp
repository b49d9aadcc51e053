// Forced outcomes: an order that cannot reach its execution daemon, or is
// purged from its queue, is turned into the report that machine would have
// made (rejected, removed, vacated, completed). The forced forms run the
// status machine on a thread of their own, as their callers (queue and
// tree threads) may hold other locks.
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/sync/Thread.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"

namespace {
// What startForced hands to forcedThread. It belongs to startForced until the thread has started
// and to the thread from then on. The text is copied, but label is a bare pointer and must outlive
// the thread, which is why string literals are passed.
struct ForcedWork {
    ScheddStep *record;
    ZqMachine *machine;
    int code;
    string text;
    const char *label;
};

// Makes the report in the machine's place. The machine is searched for again under the step lock
// because its index may have changed since the thread was requested; if the step no longer has it,
// nothing is reported, yet the lock and reference are still released.
void forcedThread(void *arg) {
    auto *work = static_cast<ForcedWork *>(arg);
    ScheddStep *record = work->record;
    record->Lock(work->label);
    for (int i = 0; i < record->machineCount(); ++i) {
        if (record->machine(i) != work->machine) continue;
        Status *status = record->step()->machineStatus(work->machine);
        dprintfx(D::JOBFLOW, "%s: Step %s is forced to %s on %s.\n", work->label,
                 record->stepId().c_str(), Status::stateName(work->code),
                 work->machine->name().c_str());
        // The message is attached before updateJobStatus runs, so that it is in place when the
        // status machine acts on the new code. A machine without a status gets no message, but its
        // update is still made.
        if (status) {
            status->setMessage(work->text, 2);
            record->setMachineStatusSlot(i, status);
        }
        if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->updateJobStatus(record, work->code, i);
        break;
    }
    record->UnLock(work->label);
    // The reference goes after the unlock, since it may be what keeps the record alive, and work
    // goes last because its label is needed for both calls.
    record->rel_stepRef(work->label);
    delete work;
}

// what: "reject", "remove" or "vacate" as the messages name it.
void startForced(ScheddStep *record, ZqMachine *machine, int code, const string &text,
                 const char *operation, const char *threadName, const char *what) {
    auto *work = new ForcedWork{record, machine, code, text, threadName};
    // Taken before the thread starts: the thread may finish and release its reference before
    // Thread::start even returns.
    record->get_stepRef(threadName);
    const int rc = Thread::start(forcedThread, work, threadName);
    // From here the thread owns work and may already have deleted it, so this path reads only the
    // arguments.
    if (rc >= 0) {
        dprintfx(D::JOBFLOW, "%s: Thread TI-%d successfully started to %s step.\n", operation, rc,
                 what);
        return;
    }
    // A refusal skips this message with the thread count and reason; the general failure line
    // below is logged for both cases.
    if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 operation, Thread::active_thread_count(), Thread::errorText(rc).c_str());
    dprintfx(D::ALWAYS, "%s: Cannot start thread to %s step %s.  rc = %d\n", operation, what,
             record->stepId().c_str(), rc);
    // The thread never ran, so the reference and the work it would have released are given back
    // here.
    record->rel_stepRef(threadName);
    delete work;
}

string communicationText(ZqMachine *machine) {
    return "The Schedd daemon forced this job into reject state due to an internal communication "
           "error, attempting to communicate with startd on " +
           (machine ? machine->name() : string()) + ".\n";
}
}  // namespace

// A given reason replaces the communication error as the explanation. The outcome is
// STATUS_REJECTED either way.
void LmDaemon::forceReject(ScheddStep *record, ZqMachine *machine, const string &reason) {
    string text = !reason.empty()
                      ? "The Schedd daemon forced this step into reject state. " + reason
                      : "The Schedd daemon forced this step into reject state due to an internal "
                        "communication error, attempting to communicate with Startd on " +
                            (machine ? machine->name() : string()) + ".";
    startForced(record, machine, Status::STATUS_REJECTED, text, "forceReject", "forceRejectThread",
                "reject");
}

void LmDaemon::forceRemove(ScheddStep *record, int index) {
    forceRemoveByMachine(record, record->machine(index));
}

// Starts a thread only if the machine has a status for this step that has not yet ended. A machine
// already completed or removed has made its final report, and a forced one would contradict it.
void LmDaemon::forceRemoveByMachine(ScheddStep *record, ZqMachine *machine) {
    Status *status = machine ? record->step()->machineStatus(machine) : nullptr;
    if (!status) {
        dprintfx(D::ALWAYS, "%s: Status requested for machine %s not allocated to step %s.\n",
                 "void LmDaemon::forceRemoveByMachine(ScheddStep*, ZqMachine*)",
                 machine ? machine->name().c_str() : "unknown", record->stepId().c_str());
        return;
    }
    if (status->state() == Status::STATUS_COMPLETED || status->state() == Status::STATUS_REMOVED)
        return;
    startForced(record, machine, Status::STATUS_REMOVED, communicationText(machine), "forceRemove",
                "forceRemoveThread", "remove");
}

// Reports the machine as vacated. Unlike forceRemoveByMachine, it does not look at the machine's
// present status first.
void LmDaemon::forceIdle(ScheddStep *record, int index) {
    ZqMachine *machine = record->machine(index);
    startForced(record, machine, Status::STATUS_VACATED, communicationText(machine), "forceIdle",
                "forceIdleThread", "vacate");
}

// Picks the forced outcome from the state of the whole step. For example, index 2 of a running
// step is reported as vacated, of a step being removed as removed, and of a starting step as
// rejected. States not listed, such as idle or completed, are left alone.
void LmDaemon::noVerification(ScheddStep *record, int index) {
    switch (record->step()->state()) {
        case Step::STATE_RUNNING:
        case Step::STATE_COMPLETE_PENDING:
        case Step::STATE_REJECT_PENDING:
        case Step::STATE_VACATE_PENDING:
        case Step::STATE_PREEMPTED:
        case Step::STATE_PREEMPT_PENDING:
        case Step::STATE_RESUME_PENDING: forceIdle(record, index); break;
        case Step::STATE_REMOVE_PENDING: forceRemove(record, index); break;
        case Step::STATE_PENDING:
        case Step::STATE_STARTING: {
            ZqMachine *m = record->machine(index);
            forceReject(record, m,
                        string::format("Verification of step %s on %s failed.",
                                       record->stepId().c_str(),
                                       m ? m->name().c_str() : "unknown"));
            break;
        }
        default: break;
    }
}

// This and the next three call the status machine directly on the caller's thread and return its
// result. They take no lock themselves, whereas forcedThread holds the step lock around the same
// call.
int LmDaemon::purgeComplete(ScheddStep *record, int index) {
    return updateJobStatus(record, Status::STATUS_COMPLETED, index);
}
int LmDaemon::purgeIdle(ScheddStep *record, int index) {
    return updateJobStatus(record, Status::STATUS_VACATED, index);
}
int LmDaemon::purgeRemove(ScheddStep *record, int index) {
    return updateJobStatus(record, Status::STATUS_REMOVED, index);
}
int LmDaemon::purgeReject(ScheddStep *record, int index) {
    return updateJobStatus(record, Status::STATUS_REJECTED, index);
}

namespace {
struct CoscheduleWork {
    ScheddStep *record;
    int code;
};
constexpr const char *kCoscheduleThread = "terminateCoscheduleStepThread";

// Ends one coscheduled partner after another step of the job was removed or vacated. It frees work
// at once, since everything needed has been copied, and reads the step's state only under the lock
// because it may have moved on since the thread was requested.
void terminateCoscheduleStepThread(void *arg) {
    auto *work = static_cast<CoscheduleWork *>(arg);
    ScheddStep *record = work->record;
    const int code = work->code;
    delete work;
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    record->Lock(kCoscheduleThread);
    const int s = record->step()->state();
    const bool active = s == Step::STATE_PENDING || s == Step::STATE_STARTING ||
                        s == Step::STATE_RUNNING || s == Step::STATE_PREEMPTED ||
                        s == Step::STATE_PREEMPT_PENDING || s == Step::STATE_RESUME_PENDING;
    // Waiting steps are removed along with a removed partner but not vacated. With STATUS_VACATED
    // an idle step stays as it is, while a running one is vacated. Steps in neither group, such as
    // those already completing or being removed, are not touched.
    const bool waiting = s == Step::STATE_IDLE || s == Step::STATE_REJECT_PENDING ||
                         s == Step::STATE_VACATE_PENDING || s == 17 || s == 19;
    if (daemon && (active || waiting) && code == Status::STATUS_REMOVED) {
        dprintfx(D::ALWAYS,
                 "%s: Step %s is being removed because a coschedule step was removed by a "
                 "Tarv_startd or Tarv_starter process\n",
                 kCoscheduleThread, record->stepId().c_str());
        daemon->removeStep(record, nullptr);
    } else if (daemon && active && code == Status::STATUS_VACATED) {
        dprintfx(D::ALWAYS,
                 "%s: Step %s is being vacated because a coschedule step was rejected or vacated "
                 "by a Tarv_startd or Tarv_starter process\n",
                 kCoscheduleThread, record->stepId().c_str());
        daemon->vacateStep(record, nullptr);
    }
    record->UnLock(kCoscheduleThread);
    record->rel_stepRef(kCoscheduleThread);
}
}  // namespace

// Gives each other coscheduled step of the job a thread of its own, so that this caller never
// waits for a partner's lock. The step that caused the call is skipped.
void LmDaemon::terminateCoscheduleSteps(ScheddStep *record, int code) {
    static const char *const label = "void LmDaemon::terminateCoscheduleSteps(ScheddStep*, Status::state_code)";
    ScheddJob *jobRecord = record->job();
    LmJob *job = jobRecord ? jobRecord->job() : nullptr;
    if (!job) return;
    // Holds the job record while its step list is walked, as the threads started below may be
    // ending steps meanwhile.
    jobRecord->get_ref(label);
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor)) {
        if (!(s->stepVars().flags & StepVars::COSCHEDULED) || s == record->step()) continue;
        ScheddStep *other = registry_.findStep(s->id(), label);
        if (!other) continue;
        // The reference obtained by findStep travels with the work and is released by the thread
        // at its end.
        auto *work = new CoscheduleWork{other, code};
        const int rc = Thread::start(terminateCoscheduleStepThread, work, kCoscheduleThread);
        // Without a thread nobody else would release these, so both are given up here and the walk
        // goes on to the next step.
        if (rc < 0) {
            dprintfx(D::ALWAYS, "%s: Cannot start thread to terminate step %s.  rc = %d\n", label,
                     other->stepId().c_str(), rc);
            other->rel_stepRef(label);
            delete work;
        }
    }
    jobRecord->rel_jobRef(label);
}
