/*
 * Carries out the step orders that reach this node through the tree of machines. For each order
 * deliver finds the step, lets act choose the handler by command code, notes the failed nodes and
 * signals the waiting semaphore. Before most handlers admit filters repeated or late orders and
 * resets the step's tree fields under the children's lock. The handlers then work on the starter
 * table, the step's queue to its starter or the kept status files, and some replace the completion
 * code that goes back. An order may name a step this machine no longer lists, so several handlers
 * fall back on the files by step id.
 */
#include "startd/commands/TreeJobCommands.h"

#include <sys/stat.h>

#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/store/StatusFile.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/commands/StarterOrdersOutbound.h"
#include "startd/commands/StatusOutbound.h"

namespace {
// The codes are compared with the command field of the received order, so the numbers must stay
// the same as the sender's.
enum Code {
    kRmFiles = 17,
    kKill = 53,
    kVerify = 55,
    kVacate = 56,
    kComplete = 89,
    kPreempt = 95,
    kResume = 96,
    kRemove = 161,
    kCkptStart = 215,
    kCkptEnd = 216,
    kSignal = 219,
};
constexpr uint64_t kTree = D::HIERARCHICAL;
constexpr uint64_t kJobFlow = 0x100000;
constexpr const char *kLabel =
    "virtual int StartdJobCmd::deliver(Semaphore*, int&, HierarchicalCommunique&)";
constexpr const char *kPortLabel =
    "virtual int StartdMasterPort::deliver(Semaphore*, int&, HierarchicalCommunique&)";

// For log text: 0 gives UNKNOWN, and a time that cannot be converted or formatted is shown as its
// plain number.
string timeText(int64_t t) {
    if (t == 0) return string("UNKNOWN");
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    char text[64];
    if (!localtime_r(&when, &local) || !strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local))
        return string::format("%lld", static_cast<long long>(t));
    return string(text);
}

bool exists(const string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The states in which a step is already on its way out; preemptJob and resumeJob leave such a step
// alone.
bool ending(int state) {
    return state == StartdStep::STARTD_JOB_TERMINATING || state == StartdStep::STARTD_JOB_VACATING ||
           state == StartdStep::STARTD_JOB_COMPLETED || state == StartdStep::STARTD_JOB_TASKS_ENDED;
}

// A step without a local status counts as not ended.
bool statusEnded(StartdStep &step) {
    return step.localStatus() && step.localStatus()->isTerminated();
}

// Tries the starter table first and then the hic entries, both under one hold of the hic lock. The
// step comes back with a reference that deliver releases under kLabel; null means it is in
// neither.
StartdStep *lookUp(Startd &d, const string &id) {
    d.starterTable().lockHicForWrite(kLabel);
    StartdStep *step = d.starterTable().getEntry(id, kLabel);
    if (!step) step = d.starterTable().getHicEntry(id, kLabel);
    d.starterTable().unlockHic(kLabel);
    return step;
}
}  // namespace

HierJobCmd *StartdJobCmd::allocStartdJobCmd() { return new StartdJobCmd; }

// Decides whether an order still has something to do, and marks the step with the state ordered so
// that a repeat can be recognised. It reads and writes the tree fields, so the caller must hold
// childrenStatusLock. False drops the order without changing the completion code.
bool StartdJobCmd::admit(StartdStep &step, int command) {
    switch (command) {
        case kKill:
        case kSignal:
            // A first kill sets STATUS_REMOVED, so a second kill, or a signal after it, stops
            // here. A signal passes the same test but leaves the ordered state as it is, which
            // lets signals repeat.
            if (step.hierOrderedState() == Status::STATUS_REMOVED || step.isTerminated())
                return false;
            if (command == kKill) {
                step.cleanHierarchicalStatus();
                step.setHierOrderedState(Status::STATUS_REMOVED);
            }
            return true;
        case kVerify:
            // While the mark from an earlier verify is still set, another one is not run.
            if (step.hierVerify() == 1) return false;
            step.cleanHierarchicalStatus();
            step.setHierOrderedState(Status::STATUS_UNSET);
            step.setHierVerify(1);
            return true;
        case kVacate:
            // Unlike a kill, a repeated vacate is let through until the step has terminated.
            if (step.isTerminated()) return false;
            step.cleanHierarchicalStatus();
            step.setHierOrderedState(Status::STATUS_VACATED);
            return true;
        case kComplete:
            // Looks at this machine's own status rather than the step's isTerminated, which the
            // kill and vacate cases use.
            if (step.hierOrderedState() == Status::STATUS_COMPLETED || statusEnded(step))
                return false;
            step.cleanHierarchicalStatus();
            step.setHierOrderedState(Status::STATUS_COMPLETED);
            return true;
        case kRemove:
            step.cleanHierarchicalStatus();
            return true;
        default:
            return true;
    }
}

// Returns 1 whatever happened to the order; the outcome travels in completion. The step found is
// held in step_ for the handlers and given up before the semaphore is raised.
int StartdJobCmd::deliver(Semaphore *done, int &completion, HierarchicalCommunique &) {
    dprintfx(kTree, "H_JOBCMD: received transaction from schedd for step %s.\n", stepId.c_str());
    Startd *d = Startd::theStartd;
    step_ = d ? lookUp(*d, stepId) : nullptr;
    if (step_) step_->setPendingCheckTime(time(nullptr));
    // The outcome unless a handler replaces it, so an order that admit drops is also reported as
    // taken.
    completion = kTaken;
    if (d) act(completion);
    // A step that was not listed before may have been entered while the order was carried out. It
    // is looked up again so that the failed nodes below are noted for it too.
    if (d && !step_) step_ = lookUp(*d, stepId);
    if (step_ && failedNodes) {
        SemaphoreWriteGuard children(step_->childrenStatusLock);
        step_->anyChildrenFailed(failedNodes);
    }
    if (step_) StartdStep::rel_ref(step_, kLabel);
    step_ = nullptr;
    // Comes last: completion is set and the step released by now, and nothing of the command is
    // touched after the waiter may go on.
    if (done) done->v();
    return 1;
}

// Picks the handler. Removal of files, kill, verify, vacate and complete also run without a listed
// step, since the files may still know it; the accounting marks and the signal need the step
// itself.
void StartdJobCmd::act(int &completion) {
    const char *id = stepId.c_str();
    // Null tells the handlers that the order carried no signal value, which a value of 0 could
    // not.
    const int *given = valuePresent ? &value : nullptr;
    // The guard and its clean under the tree fields' lock; the action
    // after it is released.
    auto admitted = [this](int code) {
        // Without a step there are no tree fields to check, and the handler settles a missing step
        // by itself.
        if (!step_) return true;
        SemaphoreWriteGuard children(step_->childrenStatusLock);
        return admit(*step_, code);
    };
    switch (command) {
        case kRmFiles:
            dprintfx(kTree, "H_RMFILES: received transaction from schedd for step %s.\n", id);
            if (step_) {
                dprintfx(kTree,
                         "H_RMFILES: Remove Status file transaction  is received but step object "
                         "is found %s.\n",
                         id);
                StarterTable &table = Startd::theStartd->starterTable();
                // The hic lock is taken before the children's lock and released after it; taking
                // them the other way round elsewhere could deadlock.
                table.lockHicForWrite(kLabel);
                {
                    SemaphoreWriteGuard children(step_->childrenStatusLock);
                    step_->cleanHierarchicalStatus();
                }
                table.unlockHic(kLabel);
            }
            // Called with or without a step, because files can outlast the entry in the table.
            rmStartdFiles();
            break;
        case kKill:
            dprintfx(kTree, "H_KILL: received transaction from schedd for step %s.\n", id);
            if (admitted(kKill)) killJob(completion, given);
            break;
        case kVerify:
            dprintfx(kTree, "H_VERIFY: received transaction from schedd for step %s.\n", id);
            if (admitted(kVerify)) verifyJob(completion);
            break;
        case kVacate:
            dprintfx(kTree, "H_VACATE: received transaction from schedd for step %s.\n", id);
            if (admitted(kVacate)) vacateJob(completion, given);
            break;
        case kComplete:
            dprintfx(kTree, "H_COMPLETE: received transaction from schedd for step %s.\n", id);
            if (admitted(kComplete)) completeJob(completion);
            break;
        case kPreempt:
            dprintfx(kTree, "H_PREEMPT: received transaction from schedd for step %s.\n", id);
            preemptJob();
            break;
        case kResume:
            dprintfx(kTree, "H_RESUME: received transaction from schedd for step %s.\n", id);
            resumeJob();
            break;
        case kRemove:
            dprintfx(kTree, "H_REMOVE: received transaction from schedd for step %s.\n", id);
            // The result is not needed, as admit lets every remove through; the call is made to
            // reset the tree fields.
            admitted(kRemove);
            removeStep();
            break;
        case kCkptStart:
            dprintfx(kTree,
                     "H_ACCOUNTING_CKPT_START: received transaction from schedd for step %s.\n",
                     id);
            if (step_) Startd::theStartd->starterTable().recordAcctingEvent(step_, "checkpoint_start");
            break;
        case kCkptEnd:
            dprintfx(kTree,
                     "H_ACCOUNTING_CKPT_END: received transaction from schedd for step %s.\n", id);
            if (step_) Startd::theStartd->starterTable().recordAcctingEvent(step_, "checkpoint_end");
            break;
        case kSignal:
            dprintfx(kTree, "H_SIGNAL: received transaction from schedd for step %s.\n", id);
            // A signal needs the starter of a step that is still here.
            if (step_ && admitted(kSignal))
                step_->enQueue(new SignalJobOutboundTransaction(&value, stepId, kSignal, 2));
            break;
        // Logged and nothing more; completion stays kTaken.
        default:
            dprintfx(kTree, "H_JOBCMD: received unknown command code from schedd for step %s.\n",
                     id);
    }
}

// Builds the path from the id as received. The handlers test validStepId before they open a file
// under it.
string StartdJobCmd::terminatedPath() const {
    return StatusFile::fileName(Startd::theStartd->terminatedDirectory(), stepId);
}

void StartdJobCmd::rmStartdFiles() {
    Startd *d = Startd::theStartd;
    dprintfx(kTree, "H_RM_STARTD_FILES: Received RmStartdFiles order for step %s.\n",
             stepId.c_str());
    // The dispatch time tells two runs of one step apart: an order for the run dispatched at 1000
    // does not vacate the one dispatched at 2000.
    if (step_ && step_->dispatchTime() == dispatchTime) {
        dprintfx(kTree,
                 "H_RM_STARTD_FILES: The Schedd has terminated job step %s (dispatched at %s). The "
                 "job step will be removed from this node.\n",
                 stepId.c_str(), timeText(dispatchTime).c_str());
        d->starterTable().vacate_order(step_, nullptr);
    }
    // The id came with the order, so it must be fit to name a file before anything is deleted by
    // it.
    if (StatusFile::validStepId(stepId)) d->delete_status_files(stepId);
}

// The missing status file changes the completion code but does not stop the order: terminate_job
// is called by id in either case, so a step the table still knows is ended.
void StartdJobCmd::killJob(int &completion, const int *signalValue) {
    Startd *d = Startd::theStartd;
    dprintfx(kTree, "H_KILL_JOB: Received remove order for step %s.\n", stepId.c_str());
    // The id is checked first, so that no path is built from one that cannot name a file.
    if (!StatusFile::validStepId(stepId) ||
        !StatusFile(d->executeDirectory(), stepId).fileExists()) {
        completion = kNoStepData;
        dprintfx(kTree, "H_KILL_JOB: Startd has no info on step %s.\n", stepId.c_str());
    }
    d->starterTable().terminate_job(1, stepId, signalValue);
}

// A listed step is vacated through the table. One that has ended here is reported again from its
// kept file, with completion left at kTaken, and a step with neither gives kNoStepData.
void StartdJobCmd::vacateJob(int &completion, const int *signalValue) {
    Startd *d = Startd::theStartd;
    dprintfx(kTree, "H_VACATE_JOB: Received vacate order for step %s.\n", stepId.c_str());
    if (step_) {
        d->starterTable().vacate_order(step_, signalValue);
        return;
    }
    dprintfx(D::ALWAYS, "H_VACATE_JOB: Step %s can not be found in the Starter table.\n",
             stepId.c_str());
    const string path = terminatedPath();
    if (!StatusFile::validStepId(stepId) || !exists(path))
        completion = kNoStepData;
    else
        d->reconstruct_terminated_step(path);
}

// A listed step has its starter told that it is complete. A step that is not listed is looked for
// among the terminated files, and its end is reported again if it is there.
void StartdJobCmd::completeJob(int &completion) {
    Startd *d = Startd::theStartd;
    const string path = terminatedPath();
    if (!step_) {
        if (!StatusFile::validStepId(stepId) || !exists(path)) {
            completion = kNoStepData;
            dprintfx(D::ALWAYS, "H_COMPLETE_JOB: Unable to locate job data for step %s.\n",
                     stepId.c_str());
        } else {
            completion = kEndedHere;
            dprintfx(D::ALWAYS, "H_COMPLETE_JOB: Step %s has already terminated.\n",
                     stepId.c_str());
        }
    }
    // Goes by the completion code set above: an order still taken goes to the starter's queue, a
    // step that ended here is rebuilt from its file, and a step without data needs nothing more.
    if (completion & 2)
        step_->enQueue(new CompleteJobOutboundTransaction(step_));
    else if (completion & kEndedHere)
        d->reconstruct_terminated_step(path);
}

// The step's state as this machine knows it: an active step of the
// order's dispatch reports its status again, a step that ended here is
// re-reported from its kept file, and a step this machine has no data for
// answers so, which tells the job-queue daemon that the step is not here.
void StartdJobCmd::verifyJob(int &completion) {
    Startd *d = Startd::theStartd;
    // Starts from the answer that the step is not here; each check below must prove otherwise, by
    // the dispatch time or by a record in the execute directory.
    completion = kNoStepData;
    const string kept = terminatedPath();
    if (step_) {
        // A listed step of another dispatch keeps kNoStepData. If the order says 2000 and the step
        // was dispatched at 1000, the sender hears that its step is not here and the listed one is
        // terminated at the end.
        if (step_->dispatchTime() == dispatchTime) completion = kTaken;
    } else if (StatusFile::validStepId(stepId)) {
        // The execute directory first: a step taken up meanwhile that has
        // ended moves its record from there to the terminated directory.
        if (StatusFile(d->executeDirectory(), stepId).fileExists()) {
            // Not in the table yet, but its record is here: the step is
            // being taken up after a restart (or entered by its start),
            // and that reports it.
            dprintfx(kTree, "VERIFY_JOB: Step %s is not listed yet; its own report follows.\n",
                     stepId.c_str());
            completion = kTaken;
            return;
        }
        // The kept file must hold the same dispatch time as the order, otherwise it belongs to
        // another run of the step. A file whose time cannot be restored does not count.
        StatusFile file(kept);
        int64_t dispatched = 0;
        if (file.fileExists() &&
            file.restoreInt64(StartdStep::REC_DISPATCH_TIME, dispatched) == 0 &&
            dispatched == dispatchTime)
            completion = kEndedHere | 1;
    }
    if (completion & 2) {
        // processStatus is called with statusLock held, here as in the ping to a starter.
        SemaphoreWriteGuard status(step_->statusLock);
        step_->processStatus();
    } else if (completion & kEndedHere) {
        d->reconstruct_terminated_step(kept);
    } else {
        dprintfx(D::ALWAYS, "VERIFY_JOB: Step %s (dispatched at %s) not found.\n", stepId.c_str(),
                 "UNKNOWN");
        // Reached with a step only when its dispatch time differs from the order's.
        if (step_) d->starterTable().terminate_job(0, stepId);
    }
}

// Stops a running step, or in the root of a parallel step resets the tree fields and leaves the
// stopping to its children. A step that is not preemptable or already ending is skipped with a log
// line.
void StartdJobCmd::preemptJob() {
    if (!step_) {
        dprintfx(D::ALWAYS, "H_PREEMPT_JOB: Unable to locate job data for step %s.\n",
                 stepId.c_str());
        return;
    }
    bool preempted = false;
    {
        // Held from the test of the state through the preemption, so that the step cannot start to
        // end in between under the same lock.
        SemaphoreWriteGuard stepGuard(step_->stepLock());
        Status *status = step_->localStatus();
        if (status && status->isPreemptable() && !ending(step_->startdState())) {
            Job *job = step_->job();
            if (step_->jobType() == 1 && job && job->jobType() == 0 && step_->hierLevel() == 0 &&
                step_->hierChildren() > 0) {
                // The root of a parallel step: its children stop the tasks;
                // its own share counts as reported.
                SemaphoreWriteGuard children(step_->childrenStatusLock);
                step_->cleanHierarchicalStatus();
                step_->addHierReportCount(1);
                // preempted stays false on this path, so no preempt_start event is recorded for
                // the root.
                step_->setHierOrderedState(Status::STATUS_UNSET);
            } else {
                {
                    // Released before preempt is called, so the children's lock is not held while
                    // the tasks are being stopped.
                    SemaphoreWriteGuard children(step_->childrenStatusLock);
                    step_->cleanHierarchicalStatus();
                    step_->setHierOrderedState(Status::STATUS_PREEMPTED);
                }
                dprintfx(kTree | kJobFlow, "H_PREEMPT_JOB: Received preempt order for step %s.\n",
                         stepId.c_str());
                // Set ahead of preempt, so that the order's choice is in place when the preemption
                // runs.
                step_->set_adapter_preemptable(preempt != 0);
                step_->preempt();
                preempted = true;
            }
        } else {
            dprintfx(D::ALWAYS,
                     "Step %s is either terminated or in the process of termination. Skipping "
                     "preemption.\n",
                     stepId.c_str());
        }
    }
    // Recorded after the step lock has been released, and only if the step was really preempted
    // here.
    if (preempted) Startd::theStartd->starterTable().recordAcctingEvent(step_, "preempt_start");
}

// Undoes a preemption under the same test as preemptJob. If unpreempt fails, the step is vacated
// rather than left half resumed.
void StartdJobCmd::resumeJob() {
    if (!step_) {
        dprintfx(D::ALWAYS, "H_RESUME_JOB: Unable to locate job data for step %s.\n",
                 stepId.c_str());
        return;
    }
    bool resumed = false;
    int answer = 0;
    {
        SemaphoreWriteGuard stepGuard(step_->stepLock());
        Status *status = step_->localStatus();
        if (status && status->isPreemptable() && !ending(step_->startdState())) {
            {
                SemaphoreWriteGuard children(step_->childrenStatusLock);
                step_->cleanHierarchicalStatus();
                // Drops the ordered STATUS_PREEMPTED, so that the tree no longer counts the step
                // as ordered to stop.
                step_->setHierOrderedState(Status::STATUS_UNSET);
            }
            dprintfx(kTree, "H_RESUME_JOB: Received preempt order for step %s.\n", stepId.c_str());
            answer = step_->unpreempt();
            resumed = true;
        } else {
            dprintfx(D::ALWAYS,
                     "Step %s is either terminated or in the process of termination. Skipping "
                     "unpreemption.\n",
                     stepId.c_str());
        }
    }
    StarterTable &table = Startd::theStartd->starterTable();
    // The event follows the attempt and not its success: with a nonzero answer preempt_end is
    // recorded first and the step is vacated after it. Both calls wait until the step lock is
    // free.
    if (resumed) table.recordAcctingEvent(step_, "preempt_end");
    if (answer != 0) table.vacate_order(step_, nullptr);
}

// The job-queue daemon does not know the step. One that has ended loses its files at once; one
// still active is removed by a thread of its own, so the delivery of this order does not wait for
// it.
void StartdJobCmd::removeStep() {
    Startd *d = Startd::theStartd;
    dprintfx(kTree, "H_REMOVE_STEP: Received Hierarchical Remove Step order for step %s.\n",
             stepId.c_str());
    // A step dispatched at another time is a different run and is left untouched.
    if (!step_ || step_->dispatchTime() != dispatchTime) {
        dprintfx(D::ALWAYS,
                 "H_REMOVE_STEP: Unable to locate job data for step %s dispatched at %s.\n",
                 stepId.c_str(), timeText(dispatchTime).c_str());
        return;
    }
    Status *own = step_->localStatus();
    // Without a local status it cannot be told whether the step has ended, so nothing is removed.
    if (!own) return;
    if (own->isTerminated()) {
        dprintfx(kTree,
                 "H_REMOVE_STEP: The Schedd does not recognize terminated job step %s.  Files for "
                 "this job step will be removed from the Tarvex execute directory.\n",
                 stepId.c_str());
        d->delete_status_files(stepId);
        return;
    }
    dprintfx(kTree,
             "H_REMOVE_STEP: The Schedd does not recognize job step %s. The job step will be "
             "removed from this node.\n",
             stepId.c_str());
    // The thread needs a string that outlives this command. On a failed start nobody has taken it,
    // and it is freed below.
    auto *copy = new string(stepId);
    int rc = Thread::start(&Startd::removeJob, copy, "Startd::removeJob");
    if (rc < 0) {
        delete copy;
        dprintfx(D::ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        // The step could not be removed without the thread, so the daemon is told to terminate.
        d->terminate(1);
    }
}

HierMasterPort *StartdMasterPort::allocStartdMasterPort() { return new StartdMasterPort; }

// Passes the master's port and host to the step's starter through the step's queue. Only the
// starter table is searched, not the hic entries. A step that is not found is logged, and
// completion is kTaken all the same.
int StartdMasterPort::deliver(Semaphore *done, int &completion, HierarchicalCommunique &) {
    dprintfx(kJobFlow, "H_SENDPORT: StartdMasterPort::deliver is called.\n");
    Startd *d = Startd::theStartd;
    StartdStep *step = d ? d->starterTable().getEntry(stepId, kPortLabel) : nullptr;
    completion = StartdJobCmd::kTaken;
    if (step) {
        step->enQueue(new SendMasterPortOutboundTransaction(step, masterPort, masterHost));
        StartdStep::rel_ref(step, kPortLabel);
    } else {
        dprintfx(D::ALWAYS,
                 "H_SENDPORT: Unable to locate job data for step %s. Can't contact starter.\n",
                 stepId.c_str());
    }
    // Raised after completion is set and the step's reference is back, since the waiter may go on
    // from here.
    if (done) done->v();
    return 1;
}
