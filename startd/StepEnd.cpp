// The end of a step on this machine: its starter reaped, a recovery
// starter for one that ended without reporting, the daemon's own status
// for a step whose recovery starter died, and the step's way out of the
// starter table.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/ProcessWatch.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/commands/SendJobOutbound.h"
#include "startd/commands/StatusOutbound.h"
#include "startd/StepCpus.h"
#include "startd/StepSmt.h"

namespace {
// Takes a step from the death of its starter to the terminated directory, and brings steps back
// into the starter table at start-up. A dead pid enters at StarterTable::reaper and goes on to
// StartdStep::reaper, which either launches a recovery starter or, if that one died too, gives the
// step a status of the daemon's own and processes it. Starters taken over at start-up reach the
// same reaper through a process watch. Where the status lock and the step lock are nested,
// statusLock comes first, and processStatus is called with statusLock held and the step lock free.
constexpr uint64_t kJobFlow = 0x100000;

// Four end states give a literal; any other code is printed as decimal digits into the caller's
// buffer, so the result may point there and must not outlive it.
const char *eventName(int code, char *buffer, size_t size) {
    switch (code) {
        case Status::STATUS_COMPLETED:
            return "completed";
        case Status::STATUS_REJECTED:
            return "rejected";
        case Status::STATUS_REMOVED:
            return "removed";
        case Status::STATUS_VACATED:
            return "vacated";
        default:
            snprintf(buffer, size, "%d", code);
            return buffer;
    }
}
}  // namespace

// The pid may belong to a step, to a prestarted starter without one, or to neither, when the step
// has already left the table; that last case is only logged.
void StarterTable::reaper(int pid, int status) {
    static const char *const label = "void StarterTable::reaper(int, int)";
    StartdStep *step = findByStarter(pid, label);
    // Comes before step->reaper, which may start a recovery starter: what the dead starter left
    // behind is dealt with before a new one runs for the same step.
    kill_leftovers(pid);
    if (step) {
        step->reaper(status);
        // Gives back the reference held under this label; step must not be touched after it.
        StartdStep::rel_ref(step, label);
        postPrestarters(POST_UPDATE);
    } else if (removePrestarter(pid)) {
        if (Startd::theStartd) Startd::theStartd->clean_starter_log(pid);
        dprintfx(kJobFlow, "Prestarted Starter pid %d is deleted from starter table\n", pid);
    } else {
        dprintfx(kJobFlow, "Starter pid %d not found in starter table\n", pid);
        dprintfx(kJobFlow,
                 "It was probably removed when starter reported terminating status to startd\n");
    }
    // Runs for each reaped pid, also for one that matched neither a step nor a prestarter.
    StepCpus::starterReaped(pid);
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}

// The result is 1 whatever the status was; it tells the caller nothing about success.
int StarterTable::receive_status(StartdStep *step) {
    step->receive_status();
    return 1;
}

// Status is the raw wait status: 9 means killed by signal 9, 256 means exit code 1. An ended step
// needs only the log line. Otherwise the recovery flag decides: without it a recovery starter is
// tried, with it the step is finished here.
void StartdStep::reaper(int status) {
    const int pid = starterPid();
    if (WIFSIGNALED(status)) {
        dprintfx(D::ALWAYS, "Starter %d died on signal %d\n", pid, WTERMSIG(status));
        // The bit is printed unshifted: 128 when the kernel dumped core, 0 when it did not.
        dprintfx(D::ALWAYS, "Starter %d core file generated, coredump status = %d\n", pid,
                 status & 0x80);
    } else {
        dprintfx(D::ALWAYS, "Starter %d exited with status %d\n", pid, WEXITSTATUS(status));
    }
    if (isTerminated()) return;
    Startd *d = Startd::theStartd;
    // The dead process was itself the recovery starter. It is not replaced by another one, which
    // could die the same way without end.
    if (startdFlags() & SF_RECOVERY_STARTER) {
        SemaphoreWriteGuard statusGuard(statusLock);
        {
            // Held only while usage and status are put together. It has to be free again before
            // step_dies, which takes the step lock itself.
            SemaphoreWriteGuard stepGuard(stepLock());
            std::vector<char> bytes;
            size_t length = 0;
            // The job's usage counts only if the record has exactly the size of the structure; a
            // missing file, a failed read or another length gives blank usage instead of a partly
            // filled one.
            if (!statusFile_ ||
                statusFile_->restoreBytes(REC_JOB_USAGE, &stepRusage.ru, sizeof stepRusage.ru,
                                          length) != 0 ||
                length != sizeof stepRusage.ru)
                stepRusage = Rusage();
            if (!statusFile_ ||
                statusFile_->restoreBytes(REC_STARTER_USAGE, &starterRusage.ru,
                                          sizeof starterRusage.ru, length) != 0 ||
                length != sizeof starterRusage.ru) {
                // Unlike the job's usage, the starter's has a second source: the figure last kept
                // in the dispatch usage. It is blank only when there is no dispatch usage either.
                DispatchUsage *usage = machineStatus_ ? machineStatus_->dispatchUsage() : nullptr;
                starterRusage = usage ? usage->starterUsage : Rusage();
            }
            validateStatus();
        }
        step_dies();
        // A step left unended (suspended, say) keeps no starter the
        // shutdown could wait for.
        if (!isTerminated() && d) d->decrShutdownActiveCount();
        return;
    }
    if (!d) return;
    d->decrShutdownActiveCount();
    // Held until the function returns, so the test for a shutdown and the start of the recovery
    // starter happen under one hold of the lock. It is taken before the step lock.
    SemaphoreReadGuard shutdown(d->shutdown_lock);
    if (d->shuttingDown()) return;
    SemaphoreWriteGuard stepGuard(stepLock());
    recover_starter();
}

// Picks an end state from how far the job got: PENDING or READY becomes REJECTED, since nothing
// had started; STARTED, RUNNING or PREEMPTED becomes VACATED. The caller holds the step lock.
void StartdStep::validateStatus() {
    Status *s = machineStatus_;
    if (!s) return;
    int next = 0;
    switch (s->state()) {
        case Status::STATUS_PENDING:
        case Status::STATUS_READY:
            next = Status::STATUS_REJECTED;
            break;
        case Status::STATUS_STARTED:
        case Status::STATUS_RUNNING:
        case Status::STATUS_PREEMPTED:
            next = Status::STATUS_VACATED;
            break;
        // Any other state stays as it is and gets no message, so an end that was already reported
        // is not overwritten. A suspended step also stays unended this way, which the caller
        // handles after step_dies.
        default:
            return;
    }
    s->state(next);
    s->setMessage(string("Starter terminated abnormally without reporting status."), 2);
}

// Must run while usageFile_ is still held, so before move_files, and after validateStatus, so that
// the event carries the final state. A failed write is logged and does not hold up the end of the
// step.
void StartdStep::last_acct_event() {
    Status *s = machineStatus_;
    DispatchUsage *usage = s ? s->dispatchUsage() : nullptr;
    if (!usage) return;
    dprintfx(kJobFlow, "LAST_EVENT: Job %s Process %d Status = %s\n", id().c_str(), starterPid(),
             Status::stateName(s->state()));
    // Sixteen bytes hold any 32-bit code: the longest, -2147483648, takes 11 characters and the
    // terminator.
    char number[16];
    usage->update_event(1, string(eventName(s->state(), number, sizeof number)),
                        static_cast<int64_t>(time(nullptr)));
    if (usageFile_ && usageFile_->fileWrite(*usage) != UsageFile::OK)
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Step %s cannot write its usage file %s.\n", id().c_str(),
                 usageFile_->path().c_str());
}

// The caller holds statusLock, as processStatus needs it. The step lock is taken here for the
// accounting alone and dropped before the status is processed.
void StartdStep::step_dies() {
    {
        SemaphoreWriteGuard stepGuard(stepLock());
        set_best_usage();
        last_acct_event();
    }
    processStatus();
}

// The caller holds the step lock and has made sure that the daemon object exists. Without a new
// process the step is left with starter pid 0; otherwise the new pid goes into memory first and
// then into the status file.
void StartdStep::recover_starter() {
    Startd *d = Startd::theStartd;
    int previous = 0;
    // The pid in the file is that of the starter before this one; 0 means none was recorded. Its
    // traces are cleared before the new pid replaces it in the file.
    if (statusFile_ && statusFile_->restoreInt(REC_STARTER_PID, previous) == 0 && previous != 0) {
        StepSmt::atEnd(this);
        d->clean_starter_log(previous);
    }
    // Set before the launch, so that the next death of the step's starter takes the recovery
    // branch of reaper.
    setStartdFlags(SF_RECOVERY_STARTER);
    dprintfx(kJobFlow, "Step %s: Starting Tarv_starter in recovery mode\n", id().c_str());
    // A checkpoint value of 2 marks a step that cannot be checkpointed, so it gives 0 and other
    // values give 1.
    int checkpointable = stepVars().checkpoint != 2 ? 1 : 0;
    auto *process = new StarterProcess(id(), checkpointable);
    int pid = process->exec_recover_starter(d->starterPath(), d->starterCommDirectory(),
                                            d->starterDirectory());
    // No process came up: the step is not marked started, its state does not change and the file
    // keeps the old pid.
    if (pid <= 0) {
        delete process;
        setStarterPid(0);
        return;
    }
    setStarterPid(pid);
    if (stepVars().checkpoint == 2) d->trackStarter(id(), pid);
    dprintfx(D::ALWAYS,
             "JOB_RECOVERY: Step %s: Starting in recover mode. Starter process id = %d\n",
             id().c_str(), pid);
    addStartdFlags(SF_STARTED);
    change_state(STARTD_JOB_RECOVERING);
    // A restarted daemon finds the starter by this record. A starter that could not be recorded
    // would be lost to it, so it is killed at once.
    if (!statusFile_ || statusFile_->saveInt(REC_STARTER_PID, pid) != StatusFile::OK) {
        dprintfx(D::ALWAYS, "JOB_RECOVERY: %s can't to write status file, errno = %d\n",
                 id().c_str(), errno);
        StarterProcess::signalStarter(pid, SIGKILL);
        d->handleIOerror();
    }
}

// Ends a step that could neither be read back nor reached. The two locks are taken one after the
// other, not nested, so the order of status lock before step lock is kept.
void StartdStep::failedRecovery() {
    {
        SemaphoreWriteGuard stepGuard(stepLock());
        if (machineStatus_) machineStatus_->state(Status::STATUS_VACATED);
        if (statusFile_)
            statusFile_->saveString(
                REC_FAILURE_MESSAGE,
                string("Startd could not read Job Status File or reach the Starter."));
    }
    {
        SemaphoreWriteGuard statusGuard(statusLock);
        processStatus();
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}

// Puts the step in the table and ends it at once as vacated; reconstruct_step uses it when the
// restore failed and no usable starter pid was read.
void StarterTable::insertReconStep(StartdStep *step) {
    addEntry(step);
    step->failedRecovery();
}

// The network tables go first, outside the step lock, because their release takes adapter locks.
// The status is saved before the files move, since move_files lets go of the file object it is
// saved through.
void StartdStep::finish() {
    releaseNetworkTables();
    std::vector<string> moved;
    {
        SemaphoreWriteGuard stepGuard(stepLock());
        cleanup_dir(-1);
        // The terminated directory keeps the status the step ended with,
        // also one of this daemon's own making, for its reports after a
        // restart.
        if (machineStatus_ && statusFile_ && statusFile_->fileExists() &&
            machineStatus_->saveStatus(*statusFile_) != StatusFile::OK)
            dprintfx(D::ALWAYS, "Step %s: the final status cannot be saved in %s.\n",
                     id().c_str(), statusFile_->path().c_str());
        moved = move_files();
    }
    // A running step's files may be lost with the machine (its processes
    // go with it), but an ended step's must outlive a crash until its end
    // is reported: they are made durable here, outside the step's lock.
    makeDurable(moved);
}

void StartdStep::cleanup_dir(int uid) {
    Startd *d = Startd::theStartd;
    if (!d) return;
    // Only a step that cannot be checkpointed runs in a directory of the
    // execute directory named by its id.
    if (stepVars().checkpoint == 2 && (jobType() == 0 || jobType() == 4 || masterTask()))
        d->cleanup_dir(d->executeDirectory() + "/" + id(), uid);
    // With no starter pid there is no log to clear, for instance after a recovery starter that
    // failed to launch.
    if (starterPid() > 0) {
        StepSmt::atEnd(this);
        d->clean_starter_log(starterPid());
    }
}

// Usage is worked out before the kill, while the step's processes can still be measured. An
// unknown step id is logged and otherwise ignored.
void StarterTable::terminate_job(int ok, const string &stepId, const int *signal) {
    static const char *const label = "void StarterTable::terminate_job(int, const string&)";
    dprintfx(kJobFlow, "terminate_job: termination ordered for step %s.\n", stepId.c_str());
    calc_job_usage(0, nullptr);
    StartdStep *step = getEntry(stepId, label);
    if (!step) {
        dprintfx(D::ALWAYS,
                 "TERMINATE_JOB: Job %s can not be found in the Starters table or startd step "
                 "list.\n",
                 stepId.c_str());
        return;
    }
    step->kill_job(ok, signal);
    StartdStep::rel_ref(step, label);
}

// Copies the list and takes a reference on each step under the lock, so the caller can walk the
// copy unlocked while steps leave the table. The caller must release each one under the same
// label, as job_limit_check does.
std::vector<StartdStep *> StarterTable::stepsWithReferences(const char *label) {
    lock(label);
    std::vector<StartdStep *> copy = steps_;
    for (StartdStep *s : copy) StartdStep::get_ref(s, label);
    unlock(label);
    return copy;
}

void StarterTable::reconstruct_step(const string &path) {
    static const char *const label = "int StartdStep::reconstruct(const string&, const string&)";
    Startd *d = Startd::theStartd;
    auto *step = new StartdStep(0);
    int rebuilt = step->reconstruct(path, d->executeDirectory());
    // The rebuild stopped before it could make a job, because the local machine was not found.
    // Such a step cannot be reported, so it is dropped without entering the table.
    if (!step->job()) {
        step->deallocate();
        return;
    }
    // The pid can be there even when the rebuild failed, because restoreFromFile stores it before
    // it reads the later records.
    if (step->starterPid() > 0) step->setStartdFlags(StartdStep::SF_STARTED);
    if (rebuilt) {
        addEntry(step);
        // The starter tells the step's status; without it a recovery
        // starter takes the step up.
        step->queueDeferredStatus();
    } else if (step->starterPid() > 1) {
        // The file names its starter: the starter may still know the job.
        step->fetchJob();
    } else {
        insertReconStep(step);
    }
    StartdStep::rel_ref(step, label);
}

// Follows a starter this daemon has to watch by pid. The watch yields no exit status, so reaper
// gets 0 and logs a normal exit; whether the step ended properly is judged from the step itself.
void StarterTable::watchTakenOver(StartdStep *step, int pid) {
    if (pid <= 1) return;
    // As for a starter of ours, what its step left in its freezer group
    // (wherever the daemon that started it made that) goes first.
    auto ended = [this](int starter) {
        if (Startd::theStartd) Startd::theStartd->handle_terminated_list(starter);
        reaper(starter, 0);
    };
    // The callback runs after this function has returned, so it holds its own copy of ended. That
    // copy keeps a plain pointer to the table, which must outlive the watch.
    int rc = ProcessWatch::watch(pid, [ended](pid_t gone) {
        dprintfx(D::ALWAYS, "Starter %d, taken over at start-up, has ended.\n",
                 static_cast<int>(gone));
        ended(static_cast<int>(gone));
    });
    // The process was gone before the watch began and no callback will come, so its end is handled
    // inside this call. The caller must therefore hold no lock that reaper takes.
    if (rc == -ESRCH) {
        ended(pid);
    } else if (rc < 0) {
        dprintfx(D::ALWAYS, "Starter %d of step %s cannot be watched, rc = %d.\n", pid,
                 step->id().c_str(), rc);
    }
}

void StarterTable::insertStep(StartdStep *step) {
    Startd *d = Startd::theStartd;
    if (!d) return;
    {
        // One hold covers the shutdown test, the table entry and the count, so a step is not added
        // uncounted. A step that cannot be initialized is left out of both.
        SemaphoreReadGuard shutdown(d->shutdown_lock);
        if (d->shuttingDown()) return;
        if (step->initialize(d->executeDirectory()) != 0) return;
        step->setStartdFlags(StartdStep::SF_STARTED | StartdStep::SF_STARTER_HAS_JOB);
        step->change_state(StartdStep::STARTD_JOB_RUNNING);
        addEntry(step);
        d->incrShutdownActiveCount();
    }
    {
        SemaphoreWriteGuard status(step->statusLock);
        step->processStatus();
    }
    // Called after both guards are gone, since a starter already dead is reaped right here and
    // reaper takes those locks itself.
    if (!step->isTerminated()) watchTakenOver(step, step->starterPid());
}

// Blocks until the transaction signals done. The semaphore lies on this stack, so the wait also
// keeps it alive for as long as the transaction needs it.
void StartdStep::fetchJob() {
    Semaphore done(0, 0);
    enQueue(new SendJobOutboundTransaction(this, &done));
    done.p();
    done.v();
}

// Only queues the question and returns, unlike fetchJob; the answer arrives later.
void StartdStep::queueDeferredStatus() {
    enQueue(new PingOutboundTransaction(this, starterPid()));
}
