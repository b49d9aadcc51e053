// The step status machine: every machine status that reaches a dispatched
// step (a report of its execution daemon, a machine failure, a forced
// outcome) runs through updateJobStatus, which hands it to the handler of
// the step's state. The handlers are the transition table; everything here
// runs under the step's write lock.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Status.h"
#include "runtime/process/Routes.h"
#include "runtime/store/JobQueue.h"
#include "runtime/sync/Thread.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/commands/StartdOrders.h"

namespace {
// Goes into events in place of the state of an idle or state 15 step that has a hold flag set; the
// step's own state is not changed to it.
constexpr int kHeldEventState = 17;

// A step without a job counts as not interactive.
bool isInteractive(LmStep *step) { return step->job() && step->job()->isInteractive(); }

// The status code of machine i, or -1 when it has none.
int codeAt(ScheddStep *record, int i) {
    // A slot without a machine and a machine without a status both give -1, so neither can pass
    // for a code the callers look for.
    ZqMachine *m = record->machine(i);
    Status *s = m ? record->step()->machineStatus(m) : nullptr;
    return s ? s->state() : -1;
}

// With the codes STARTING and RUNNING, machines at STARTING and RUNNING pass, while one more at
// PENDING fails the whole step. A step with no machines passes whatever the codes are.
bool everyMachineIn(ScheddStep *record, std::initializer_list<int> codes) {
    for (int i = 0; i < record->machineCount(); ++i) {
        const int c = codeAt(record, i);
        bool in = false;
        for (int code : codes) in = in || c == code;
        if (!in) return false;
    }
    return true;
}

}  // namespace

// Writes the step through the pending slot of the current StatusStoreScope when there is one.
// Without a job queue it answers 0, as if nothing went wrong; a negative result is logged and
// handed back, and the callers below go on regardless.
int LmDaemon::storeStep(ScheddStep *record, const char *label) {
    if (!jobQueue_) return 0;
    LmStep *step = record->step();
    JobQueueTrace trace(jobQueue_, step->id());
    JobQueue::Pending *pending = StatusStoreScope::pendingSlot(jobQueue_);
    const int result = jobQueue_->update(*step, pending);
    if (result >= 0) {
        // Reported to the scope and the trace after a successful update, so neither counts a step
        // that was not stored.
        if (pending) StatusStoreScope::written(jobQueue_, *pending);
        trace.written(label);
    } else
        dprintfx(D::ALWAYS, "%s: Cannot store step %s in the job queue.\n", label,
                 step->id().c_str());
    return result;
}

// False for one case: a step being preempted whose machine has already reported PREEMPTED and now
// reports RUNNING or STARTED. Such a report is older news and would undo the preemption.
bool LmDaemon::fsmCheck(int stepState, int storedCode, int receivedCode) {
    return !(stepState == Step::STATE_PREEMPT_PENDING && storedCode == Status::STATUS_PREEMPTED &&
             (receivedCode == Status::STATUS_RUNNING || receivedCode == Status::STATUS_STARTED));
}

void LmDaemon::queueOrder(ScheddStep *record, int i, OutboundTransAction *t) {
    static const char *const label = "void LmDaemon::queueOrder(ScheddStep*, int, OutboundTransAction*)";
    ZqMachine *m = record->machine(i);
    // Our own reference keeps the order alive until the log line below has read its number, even
    // when queueing fails. Without a machine the order is not queued and the release below lets go
    // of it.
    t->get_ref(label);
    if (!m || !Routes::queueToDaemon(m->name(), ZQ_ROUTE_STARTD, t))
        dprintfx(D::ALWAYS, "%s: Step %s: unable to queue order %d to %s.\n", label,
                 record->stepId().c_str(), t->number(), m ? m->name().c_str() : "no machine");
    t->rel_ref(label);
}

// Counts for steps marked running from now on: markStepRunning copies the number into the step,
// and steps already running keep theirs.
void LmDaemon::setNumberOfNetworks(int n) { numberOfNetworks_.store(n); }

// Finds the slot of the reporting machine and runs its stored status through updateJobStatus. A
// null machine, a machine without a status and a machine that is not in the record all end at the
// log line at the bottom.
void LmDaemon::jobStatusCommand(ZqMachine *machine, ScheddStep *record) {
    LmStep *step = record->step();
    Status *status = machine ? step->machineStatus(machine) : nullptr;
    if (status) {
        status->setPendingUpdate(0);
        // The first start time reported stays: later reports from other machines find it set and
        // leave it alone.
        if (step->startTime() == 0 && status->startTime() > 0)
            step->setStartTime(status->startTime());
    }
    // A null status fails the loop condition at once, which leads to the log line below. The first
    // slot that holds the machine is served and the search ends there.
    for (int i = 0; status && i < record->machineCount(); ++i) {
        if (record->machine(i) != machine) continue;
        record->setMachineStatusSlot(i, status);
        updateJobStatus(record, status->state(), i);
        return;
    }
    dprintfx(D::ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n",
             record->stepId().c_str(), machine ? machine->name().c_str() : "unknown");
}

namespace {
// Work handed to the thread. The step reference taken by startJobStatusCommand keeps the record
// alive until applyPendingStatus has finished with it.
struct PendingStatus {
    ScheddStep *record;
    ZqMachine *machine;
};
constexpr const char *kPendingLabel = "startJobStatusCommand";

void applyPendingStatus(void *arg) {
    auto *work = static_cast<PendingStatus *>(arg);
    work->record->Lock(kPendingLabel);
    // With no daemon object the status is dropped, but the lock, the reference and the work are
    // still given back below.
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->jobStatusCommand(work->machine, work->record);
    work->record->UnLock(kPendingLabel);
    // Released after the unlock: this may be the last reference, and the record has to exist while
    // its lock is let go.
    work->record->rel_stepRef(kPendingLabel);
    delete work;
}
}  // namespace

void LmDaemon::startJobStatusCommand(ScheddStep *record, ZqMachine *machine) {
    // The recovery holds the step lock: the report is applied on a thread
    // of its own once the lock is free.
    record->get_stepRef(kPendingLabel);
    auto *work = new PendingStatus{record, machine};
    // Once the thread has started, it owns both the work and the reference and may already have
    // freed the work; neither may be touched here after a successful start.
    const int rc = Thread::start(applyPendingStatus, work, kPendingLabel);
    if (rc < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 kPendingLabel, Thread::active_thread_count(), Thread::errorText(rc).c_str());
        // No thread will run, so the reference and the work are given back here. The status is
        // then not applied by this call.
        record->rel_stepRef(kPendingLabel);
        delete work;
    }
}

// Hands the code to the handler of the step's current state, then does what follows from the
// outcome: coscheduled steps, a waiting drain, the event to the schedulers. An i below 0 means no
// particular machine. The answer is 1 even when the handler ignored the code.
int LmDaemon::updateJobStatus(ScheddStep *record, int code, int i) {
    LmStep *step = record->step();
    ZqMachine *m = i >= 0 ? record->machine(i) : nullptr;
    // Kept from before the handler runs, because the handlers move the step on. The coschedule
    // test and the comparison for the event both need the old state.
    const int s = step->state();
    if (Printer::defPrinter() && Printer::defPrinter()->wants(D::JOBFLOW)) {
        // The code is printed as a name if the machine has a status, else as a bare number.
        string codeName = m && step->machineStatus(m) ? string(Status::stateName(code))
                                                      : string::format("%d", code);
        dprintfx(D::JOBFLOW,
                 "JOB_STATUS: Step %s has current state (%s).  Server (%s) is being updated to "
                 "new state (%s).\n",
                 step->id().c_str(), Step::stateName(s), m ? m->name().c_str() : "unknown",
                 codeName.c_str());
    }
    switch (s) {
        case Step::STATE_IDLE:
        case 15: handleIdle(record, code); break;
        case Step::STATE_PENDING: handlePending(record, code, i); break;
        case Step::STATE_STARTING: handleStarting(record, code, i); break;
        case Step::STATE_RUNNING: handleRunning(record, code, i); break;
        case Step::STATE_COMPLETE_PENDING: handleCompletePending(record, code, i); break;
        case Step::STATE_REJECT_PENDING: handleRejectPending(record, code, i); break;
        case Step::STATE_REMOVE_PENDING: handleRemovePending(record, code, i); break;
        case Step::STATE_VACATE_PENDING: handleVacatePending(record, code, i); break;
        case Step::STATE_PREEMPTED: handlePreempted(record, code, i); break;
        case Step::STATE_PREEMPT_PENDING: handlePreemptPending(record, code, i); break;
        case Step::STATE_RESUME_PENDING: handleResumePending(record, code, i); break;
        // Other states ignore the code, but the coschedule and drain checks below still run for
        // them.
        default: break;
    }
    // Judged by the state the step had when the code arrived, since the handler may have moved it
    // out of this set by now.
    const bool coscheduleState = s == 0 || s == 1 || s == 2 || s == 3 || s == 20 || s == 21 ||
                                 s == 22;
    // A rejection or a vacate of one coscheduled step spreads to the others as VACATED, a removal
    // as REMOVED. FAILED and SYSTEM_REMOVED do not spread from here.
    if ((step->stepVars().flags & StepVars::COSCHEDULED) && coscheduleState) {
        if (code == Status::STATUS_REJECTED || code == Status::STATUS_VACATED)
            terminateCoscheduleSteps(record, Status::STATUS_VACATED);
        else if (code == Status::STATUS_REMOVED)
            terminateCoscheduleSteps(record, Status::STATUS_REMOVED);
    }
    // Asked after the handler, which may just have ended the step that kept the daemon from being
    // idle.
    if (drainedWhenIdle(drainState_, [this] { return scheddIsIdle(); })) wakeContextTimer();
    // One event for the net change, however many states the handler went through. A report that
    // changes a machine's code but not the step's state queues none.
    if (step->state() != s) queueStateChangeEvent(record);
    return 1;
}

void LmDaemon::queueStateChangeEvent(ScheddStep *record) {
    // The log lines of the registration lock show this text, so they appear under updateJobStatus
    // and not under this method.
    static const char *const label = "int LmDaemon::updateJobStatus(ScheddStep*, Status::state_code, int)";
    LmStep *step = record->step();
    const int state = step->state();
    dprintfx(D::GENERAL, "Send ZQR_JOB_STEP_STATE_CHANGE_EVENT for step %s, the new state is %s.\n",
             step->id().c_str(), Step::stateName(state));
    auto *event = new JobStateChangeRmEvent;
    event->stepId = step->resmgrid();
    // Without a job the event keeps its initial job and scheduler ids.
    if (step->job()) {
        event->jobId = step->job()->id();
        event->schedulerId = step->job()->schedulerId();
    }
    const bool idle = state == Step::STATE_IDLE || state == 15;
    // An idle step with any hold bit set is reported as 17, without one as idle. A running step
    // with a hold bit is still reported as running.
    event->state = idle && (step->flags() & Step::HOLD_MASK) ? kHeldEventState : state;
    // A step back in idle after a rejection also names the machine that rejected it; the flag bit
    // marks the name as filled in. A negative index means no such machine.
    if (state == Step::STATE_IDLE && record->rejectMachineIndex >= 0) {
        if (ZqMachine *m = record->machine(record->rejectMachineIndex)) {
            event->machine = m->name();
            event->machineFlag |= 1;
        }
    }
    // These states also carry usage and completion data. The completion code comes from the status
    // of machine 0, and from the step itself when that machine or its status is missing.
    if (state == Step::STATE_VACATED || state == Step::STATE_NOT_RUN || state == 15 || state == 16) {
        event->usage = step->usageTotal();
        event->completionTime = step->completionTime();
        ZqMachine *primary = record->machine(0);
        Status *ps = primary ? step->machineStatus(primary) : nullptr;
        event->completionCode = ps ? ps->completionCode() : step->completionCode();
    }
    // The event is complete before the lock is taken, so the lock is held for the queueing alone.
    schedulerRegistrations_.writeLock(label);
    schedulerRegistrations_.queueEvent(event);
    schedulerRegistrations_.unLock(label);
}

// Failure block shared by the dispatched states.
void LmDaemon::handleFailure(ScheddStep *record, int code, int i) {
    // An interactive step is not run again: a failure on one machine removes it, with the
    // machine's messages copied to the step. Other steps are rejected or vacated, and their
    // machine goes back to IDLE where the code calls for it.
    const bool interactive = isInteractive(record->step());
    switch (code) {
        case Status::STATUS_REJECTED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::STATUS_REMOVED);
                removeStep(record, nullptr);
            } else {
                record->requeueStep(i, Status::STATUS_IDLE);
                // The step enters REJECT_PENDING before rejectStep runs, so reports from its
                // remaining machines go to handleRejectPending. The removing and vacating branches
                // set no step state here themselves.
                registry_.requeueStep(record, Step::STATE_REJECT_PENDING);
                rejectStep(record, i);
            }
            break;
        case Status::STATUS_REMOVED:
            // Both kinds of step are removed; the messages are copied for interactive ones alone.
            if (interactive) setStepMessages(record, i);
            record->requeueStep(i, Status::STATUS_REMOVED);
            removeStep(record, nullptr);
            break;
        // The machine's slot is left as it was: unlike the other codes, FAILED records no new code
        // for it.
        case Status::STATUS_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record, nullptr);
            } else {
                vacateStep(record, nullptr);
            }
            break;
        case Status::STATUS_VACATED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::STATUS_REMOVED);
                removeStep(record, nullptr);
            } else {
                record->requeueStep(i, Status::STATUS_IDLE);
                vacateStep(record, nullptr);
            }
            break;
        case Status::STATUS_SYSTEM_REMOVED:
            // No messages are taken from the machine here; handleRunning adds its own before it
            // comes this way.
            record->requeueStep(i, Status::STATUS_REMOVED);
            removeStep(record, nullptr);
            break;
        default: break;
    }
}

namespace {
bool isFailureCode(int code) {
    // Relies on the numeric order of the codes. A code added between these two would count as a
    // failure here, yet handleFailure would ignore it until it has a case of its own.
    return code >= Status::STATUS_REJECTED && code <= Status::STATUS_SYSTEM_REMOVED;
}

// A machine still on its way with the step: pending to running, or
// preempted.
bool isActiveCode(int code) {
    // The range relies on the numeric order of the codes too; PREEMPTED is tested separately.
    return (code >= Status::STATUS_PENDING && code <= Status::STATUS_RUNNING) ||
           code == Status::STATUS_PREEMPTED;
}
}  // namespace

// The slot is set first, so that handleCompletion, which looks at the whole step, finds this
// machine completed.
void LmDaemon::completedOn(ScheddStep *record, int i) {
    record->requeueStep(i, Status::STATUS_COMPLETED);
    handleCompletion(record);
}

// A step that is not interactive reacts to REMOVED alone, an interactive one also to REJECTED and
// VACATED. No machine slot is changed, which is why no index is passed.
void LmDaemon::handleIdle(ScheddStep *record, int code) {
    const bool interactive = isInteractive(record->step());
    if (code == Status::STATUS_REMOVED ||
        (interactive && (code == Status::STATUS_REJECTED || code == Status::STATUS_VACATED)))
        removeStep(record, nullptr);
}

void LmDaemon::handlePending(ScheddStep *record, int code, int i) {
    if (code == Status::STATUS_STARTING) {
        // Recorded before the step is judged, because markStepRunning reads the slots. With two
        // machines, the first STARTING leaves an interactive step pending and the second makes it
        // running.
        record->requeueStep(i, Status::STATUS_STARTING);
        if (isInteractive(record->step()))
            markStepRunning(record);
        else
            tryToEnqueue(record);
    } else if (code == Status::STATUS_STARTED || code == Status::STATUS_RUNNING) {
        // The report has overtaken STARTING, so the machines still at PENDING are brought forward
        // first.
        switchToStarting(record, code, i);
    } else if (code == Status::STATUS_COMPLETED) {
        completedOn(record, i);
    } else if (isFailureCode(code)) {
        handleFailure(record, code, i);
    }
}

void LmDaemon::handleStarting(ScheddStep *record, int code, int i) {
    if (code == Status::STATUS_STARTED || code == Status::STATUS_RUNNING) {
        // STARTED is recorded as RUNNING as well, the code markStepRunning looks for on machine 0.
        // For a step that is not interactive, a report from another machine updates its slot and
        // leaves the step as it is.
        record->requeueStep(i, Status::STATUS_RUNNING);
        markStepRunning(record);
    } else if (code == Status::STATUS_COMPLETED) {
        completedOn(record, i);
    } else if (isFailureCode(code)) {
        handleFailure(record, code, i);
    }
}

// STARTED and RUNNING fall through without effect: later machines of a running step change nothing
// here, not even their slot.
void LmDaemon::handleRunning(ScheddStep *record, int code, int i) {
    if (code == Status::STATUS_COMPLETED) {
        completedOn(record, i);
    } else if (isFailureCode(code)) {
        // Added here because handleFailure copies no messages for this code.
        if (code == Status::STATUS_SYSTEM_REMOVED) record->step()->messages("Tarvex");
        handleFailure(record, code, i);
    }
}

// A completion or a failure is taken as in the running state. A machine still active has no new
// code recorded; its report just makes handleCompletion look at the step again.
void LmDaemon::handleCompletePending(ScheddStep *record, int code, int i) {
    if (code == Status::STATUS_COMPLETED)
        completedOn(record, i);
    else if (isFailureCode(code))
        handleFailure(record, code, i);
    else if (isActiveCode(code))
        handleCompletion(record);
}

void LmDaemon::handleRejectPending(ScheddStep *record, int code, int i) {
    const bool interactive = isInteractive(record->step());
    switch (code) {
        case Status::STATUS_COMPLETED:
            // The step is being given back, so a machine that completes now counts as IDLE, not as
            // COMPLETED, and the rejection goes on.
            record->requeueStep(i, Status::STATUS_IDLE);
            rejectStep(record, i);
            break;
        case Status::STATUS_REJECTED:
        case Status::STATUS_VACATED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::STATUS_REMOVED);
                removeStep(record, nullptr);
            } else {
                record->requeueStep(i, Status::STATUS_IDLE);
                rejectStep(record, i);
            }
            break;
        case Status::STATUS_REMOVED:
        case Status::STATUS_SYSTEM_REMOVED:
            record->requeueStep(i, Status::STATUS_REMOVED);
            removeStep(record, nullptr);
            break;
        case Status::STATUS_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record, nullptr);
            } else {
                rejectStep(record, i);
            }
            break;
        // A machine still active triggers another rejectStep without having its code recorded;
        // anything else is ignored.
        default:
            if (isActiveCode(code))
                rejectStep(record, i);
    }
}

// The removal is already decided, so interactive and other steps are treated alike and no messages
// are copied. A machine that completed or failed is recorded as REMOVED.
void LmDaemon::handleRemovePending(ScheddStep *record, int code, int i) {
    // Tested ahead of the general failure test so that the slot keeps its code.
    if (code == Status::STATUS_FAILED) {
        removeStep(record, nullptr);
    } else if (code == Status::STATUS_COMPLETED || isFailureCode(code)) {
        record->requeueStep(i, Status::STATUS_REMOVED);
        removeStep(record, nullptr);
    } else if (isActiveCode(code)) {
        removeStep(record, nullptr);
    }
}

void LmDaemon::handleVacatePending(ScheddStep *record, int code, int i) {
    const bool interactive = isInteractive(record->step());
    switch (code) {
        // Completion, rejection and vacating mean the same here: this machine is done with the
        // step. Its slot becomes IDLE and the vacate goes on, or REMOVED when the step is
        // interactive.
        case Status::STATUS_COMPLETED:
        case Status::STATUS_REJECTED:
        case Status::STATUS_VACATED:
            if (interactive) {
                setStepMessages(record, i);
                record->requeueStep(i, Status::STATUS_REMOVED);
                removeStep(record, nullptr);
            } else {
                record->requeueStep(i, Status::STATUS_IDLE);
                vacateStep(record, nullptr);
            }
            break;
        case Status::STATUS_REMOVED:
        case Status::STATUS_SYSTEM_REMOVED:
            record->requeueStep(i, Status::STATUS_REMOVED);
            removeStep(record, nullptr);
            break;
        case Status::STATUS_FAILED:
            if (interactive) {
                setStepMessages(record, i);
                removeStep(record, nullptr);
            } else {
                vacateStep(record, nullptr);
            }
            break;
        default:
            if (isActiveCode(code))
                vacateStep(record, nullptr);
    }
}

void LmDaemon::handlePreempted(ScheddStep *record, int code, int i) {
    // Goes by the number of the code: anything above SYSTEM_REMOVED has no effect on a preempted
    // step.
    if (code > Status::STATUS_SYSTEM_REMOVED) return;
    switch (code) {
        // PENDING and STARTING just move the step to RESUME_PENDING; whether it has resumed is
        // judged when the next report reaches handleResumePending.
        case Status::STATUS_PENDING:
            record->requeueStep(i, Status::STATUS_PENDING);
            registry_.requeueStep(record, Step::STATE_RESUME_PENDING);
            break;
        case Status::STATUS_STARTING:
            record->requeueStep(i, Status::STATUS_STARTING);
            registry_.requeueStep(record, Step::STATE_RESUME_PENDING);
            break;
        case Status::STATUS_STARTED:
        case Status::STATUS_RUNNING:
            record->requeueStep(i, Status::STATUS_RUNNING);
            // Set before resumeStep, which leaves the state alone while the machines disagree.
            // With two machines, the first RUNNING leaves the step in RESUME_PENDING because the
            // other is still PREEMPTED; the second makes it running.
            registry_.requeueStep(record, Step::STATE_RESUME_PENDING);
            resumeStep(record);
            break;
        case Status::STATUS_COMPLETED: completedOn(record, i); break;
        default:
            if (isFailureCode(code)) handleFailure(record, code, i);
    }
}

void LmDaemon::handlePreemptPending(ScheddStep *record, int code, int i) {
    if (code == Status::STATUS_STARTING) {
        // For jobs of another kind, or a step without a job, STARTING is ignored and the slot
        // keeps its code.
        if (record->step()->job() && record->step()->job()->kind() == 0) {
            record->requeueStep(i, Status::STATUS_STARTING);
            tryToEnqueue(record);
        }
    } else if (code == Status::STATUS_COMPLETED) {
        completedOn(record, i);
    } else if (isFailureCode(code)) {
        handleFailure(record, code, i);
    } else if (code == Status::STATUS_PREEMPTED) {
        // Recorded first, because switchToPreempted counts the slots and has to include this one.
        record->requeueStep(i, Status::STATUS_PREEMPTED);
        switchToPreempted(record);
    }
}

// Each report of progress is recorded and resumeStep then judges all the machines again, so the
// last machine to catch up is the one that moves the step.
void LmDaemon::handleResumePending(ScheddStep *record, int code, int i) {
    if (code > Status::STATUS_SYSTEM_REMOVED) return;
    switch (code) {
        case Status::STATUS_PENDING:
            record->requeueStep(i, Status::STATUS_PENDING);
            resumeStep(record);
            break;
        case Status::STATUS_STARTING:
            record->requeueStep(i, Status::STATUS_STARTING);
            resumeStep(record);
            break;
        case Status::STATUS_STARTED:
        case Status::STATUS_RUNNING:
            record->requeueStep(i, Status::STATUS_RUNNING);
            resumeStep(record);
            break;
        case Status::STATUS_COMPLETED: completedOn(record, i); break;
        default:
            if (isFailureCode(code)) handleFailure(record, code, i);
    }
}

void LmDaemon::switchToStarting(ScheddStep *record, int code, int i) {
    // With three machines at PENDING and RUNNING reported for slot 0, all three become STARTING,
    // then handleStarting sets slot 0 to RUNNING. Slots with another code are not touched, and the
    // step's own state is not set here.
    for (int j = 0; j < record->machineCount(); ++j)
        if (codeAt(record, j) == Status::STATUS_PENDING)
            record->requeueStep(j, Status::STATUS_STARTING);
    handleStarting(record, code, i);
}

void LmDaemon::markStepRunning(ScheddStep *record) {
    LmStep *step = record->step();
    // Keeps repeated reports from raising the run count and sending the notices again.
    if (step->state() == Step::STATE_RUNNING) return;
    const bool interactive = isInteractive(step);
    // An interactive step runs once all its machines are at STARTING; any other step runs as soon
    // as machine 0 is at RUNNING, whatever the rest report.
    if (interactive ? !everyMachineIn(record, {Status::STATUS_STARTING})
                    : codeAt(record, 0) != Status::STATUS_RUNNING)
        return;
    step->setRunCount(step->runCount() + 1);
    registry_.requeueStep(record, Step::STATE_RUNNING);
    step->set_number_of_networks(numberOfNetworks_.load());
    dprintfx(D::ALWAYS, "QEL: %s: set number_of_networks = %d for step %s\n",
             "void LmDaemon::markStepRunning(ScheddStep*)", step->number_of_networks(),
             step->id().c_str());
    if (interactive) tellAPI(record);
    tellCM(record, Step::STATE_RUNNING, Step::STATE_STARTING);
    notifyUser(record, MAIL_COMPLETION, Step::STATE_RUNNING);  // the tracker only
    // Stored last, so that the written step holds the new run count, state and number of networks.
    storeStep(record, "void LmDaemon::markStepRunning(ScheddStep*)");
}

void LmDaemon::resumeStep(ScheddStep *record) {
    LmStep *step = record->step();
    // Order matters: machines all at STARTING satisfy this test and the next, and this one wins,
    // sending the step back through PENDING. PENDING beside RUNNING satisfies neither, so the step
    // waits unchanged.
    if (everyMachineIn(record, {Status::STATUS_PENDING, Status::STATUS_STARTING})) {
        registry_.requeueStep(record, Step::STATE_PENDING);
        tellCM(record, Step::STATE_PENDING);
        if (isInteractive(step))
            markStepRunning(record);
        else
            tryToEnqueue(record);
    } else if (everyMachineIn(record, {Status::STATUS_STARTING, Status::STATUS_RUNNING})) {
        registry_.requeueStep(record, Step::STATE_RUNNING);
        tellCM(record, Step::STATE_RUNNING, Step::STATE_RESUME_PENDING);
    } else {
        return;
    }
    // Adds this preemption to the total: preempted at 1000, resumed at 1060 with 30 seconds so far
    // gives 90. A missing preemption time, or a clock that went backwards, adds nothing.
    const int64_t since = static_cast<int64_t>(time(nullptr)) - step->preemptTime();
    if (step->preemptTime() > 0 && since > 0)
        step->setPreemptedSeconds(step->preemptedSeconds() + static_cast<int>(since));
    storeStep(record, "void LmDaemon::resumeStep(ScheddStep*)");
}

void LmDaemon::switchToPreempted(ScheddStep *record) {
    LmStep *step = record->step();
    const int machines = record->machineCount();
    int preempted = 0;
    for (int i = 0; i < machines; ++i)
        if (codeAt(record, i) == Status::STATUS_PREEMPTED) ++preempted;
    // With four machines, four at PREEMPTED make the step PREEMPTED, while three lead to the
    // preempt order for machine 0 if the step is parallel and its job is of kind 0. Fewer change
    // nothing: the step waits for further reports.
    if (preempted == machines) {
        registry_.requeueStep(record, Step::STATE_PREEMPTED);
        tellCM(record, Step::STATE_PREEMPTED);
        storeStep(record, "void LmDaemon::switchToPreempted(ScheddStep*)");
    } else if (preempted == machines - 1 && step->jobType() == Step::PARALLEL && machines > 1 &&
               step->job() && step->job()->kind() == 0) {
        // The master's machine goes last.
        queueOrder(record, 0, new StartdPreemptOutboundTransaction(record, 0));
    }
}

void LmDaemon::setStepMessages(ScheddStep *record, int i) {
    // An index below 0 is allowed and ends like a machine without a status: it is logged and the
    // step's messages stay as they are.
    ZqMachine *m = i >= 0 ? record->machine(i) : nullptr;
    Status *status = m ? record->step()->machineStatus(m) : nullptr;
    if (!status || status->messages().count() == 0) {
        dprintfx(D::JOBFLOW, "setStepMessages: No messages found within the status object.\n");
        return;
    }
    // Handed to the step one by one in list order, skipping links without an element.
    for (auto *link = status->messages().firstLink(); link; link = link->next)
        if (link->elem) record->step()->messages(*link->elem);
}
