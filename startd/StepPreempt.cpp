// Preempt and resume orders of the job-queue daemon: the step is stopped
// here (its processes frozen in the step's freezer group when process
// tracking is on) and its starter is told with Preempt (95), which stops
// the tasks with signals when tracking is off; Unpreempt (96) undoes it. A
// step that has ended or is ending is left alone.
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Status.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepSwitchTableFunctor.h"
#include "startd/commands/StarterOrdersOutbound.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kDaemonFlag = 0x20000;

// Both orders turn a step away with 1 in any of these four states. The deferral in stop() looks at
// two of them only, terminating and vacating.
bool ending(int state) {
    return state == StartdStep::STARTD_JOB_TERMINATING || state == StartdStep::STARTD_JOB_VACATING ||
           state == StartdStep::STARTD_JOB_COMPLETED || state == StartdStep::STARTD_JOB_TASKS_ENDED;
}

// Runs on the thread that stopResumeErrorMail() starts and owns the mailer it is handed, so the
// mailer is freed here whether or not the sending works.
void sendMail(void *arg) {
    std::unique_ptr<LocalMailer> mail(static_cast<LocalMailer *>(arg));
    if (mail->send() != 0) dprintfx(D::ALWAYS, "%s: The mail could not be sent.\n", programName());
}

// The code is the index into the table, so the lines must stay in the order of the STOP_RESUME
// values. A code outside 0 to 3, such as 4 or -1, gets the "reason unknown" line instead of
// reading past the table.
void explainStopResumeRC(int rc, const string &id) {
    static const char *const lines[] = {
        "Operation successful for step %s\n",
        "Operation failed for step %s due to a failure managing adapter window(s).\n",
        "Operation failed for step %s due to a failure to change the processes' state.\n",
        "Step %s is terminated or is about to be.\n",
    };
    if (rc >= 0 && rc < 4)
        dprintfx(D::ALWAYS, lines[rc], id.c_str());
    else
        dprintfx(D::ALWAYS, "Operation failed for step %s - reason unknown.\n", id.c_str());
}
}  // namespace

// Returns 0 when the step was stopped or the request was put off, 1 when it was refused or stop()
// failed. The adapter setting goes to the status file before any check, and a failed write is only
// logged.
int StartdStep::preempt() {
    if (statusFile_ &&
        statusFile_->saveInt(REC_ADAPTER_PREEMPTABLE, adapterPreemptable_) == StatusFile::IO_ERROR)
        dprintfx(D::ALWAYS, "JOB_PREEMPT: %s can't write status file, errno = %d\n", id().c_str(),
                 errno);
    if (!machineStatus_ || !machineStatus_->isPreemptable() || ending(startdState())) {
        dprintfx(D::ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping "
                 "preemption.\n",
                 id().c_str());
        return 1;
    }
    // Nothing is stopped or sent for a step still pending; only the flag is set, and an
    // unpreempt() that comes while it is set just clears it.
    if (machineStatus_->state() == Status::STATUS_PENDING) {
        dprintfx(kJobFlow,
                 "JOB_PREEMPT: step %s has not reached READY state, setting a pending preempt request.\n",
                 id().c_str());
        preemptPending_ = true;
        return 0;
    }
    // The starter gets its order whatever stop() returned, so a failure with windows or processes
    // changes the return value but does not hold the order back.
    const int rc = stop();
    explainStopResumeRC(rc, id());
    dprintfx(D::ALWAYS, "Sending preempt trans to starter\n");
    enQueue(new PreemptOutboundTransaction(adapterPreemptable_));
    return rc == STOP_RESUME_OK ? 0 : 1;
}

// Returns 1 when the step is refused or when resume() fails on windows or processes. A resume()
// that finds the step terminated still counts as 0 here.
int StartdStep::unpreempt() {
    if (!machineStatus_ || !machineStatus_->isPreemptable() || ending(startdState())) {
        dprintfx(D::ALWAYS,
                 "Step %s is either terminated or in the process of termination. Skipping "
                 "unpreemption\n",
                 id().c_str());
        return 1;
    }
    if (preemptPending_) {
        // The preemption never happened.
        preemptPending_ = false;
        return 0;
    }
    const int rc = resume();
    explainStopResumeRC(rc, id());
    dprintfx(D::ALWAYS, "Sending unpreempt trans to starter\n");
    enQueue(new UnpreemptOutboundTransaction());
    return rc == STOP_RESUME_WINDOWS_FAILED || rc == STOP_RESUME_PROCESSES_FAILED ? 1 : 0;
}

// Works in a fixed order: windows first, then processes, then the wall clock. A window failure is
// mailed and remembered in stopRc_ but does not end the work; if freezing the processes fails too,
// that later code replaces it.
int StartdStep::stop() {
    dprintfx(D::ALWAYS, "stop: Starter %d step Id %s \n", starterPid(), id().c_str());
    stopRc_ = STOP_RESUME_OK;
    // A second stop must not disable the windows, mail or count again, so it answers OK at once.
    if (stopped_) {
        dprintfx(kDaemonFlag, "%s: Step %s is already stopped.\n", __func__, id().c_str());
        return stopRc_;
    }
    const int state = startdState();
    const bool deferred = state == STARTD_JOB_TERMINATING || state == STARTD_JOB_VACATING;
    if (deferred)
        dprintfx(D::ALWAYS,
                 "%s: Step %s is being terminated, process tracking state will not be changed.\n",
                 __func__, id().c_str());
    // A step whose windows may go while it is preempted has them disabled.
    windowsKept_ = !(adapterPreemptable_ && _local_network_tables.size() > 0);
    // With adapterPreemptable_ set and two network tables the windows are disabled; with no
    // tables, or the setting off, they are kept. resume() reads windowsKept_ to know whether there
    // is anything to enable again.
    if (!windowsKept_) {
        dprintfx(D::ALWAYS, "stop: Suspend Starter %d %s -- start disabling windows\n",
                 starterPid(), id().c_str());
        DisableSWT disable("int StartdStep::stop(): Disable Switch Table");
        traverseSwitchTables(disable);
        // The outcome is taken from this second pass over the tables, not from the disabling pass
        // itself.
        CheckForDisableSWT check("int StartdStep::stop(): Check For Disable Switch Table");
        traverseSwitchTables(check);
        if (check.result != 0) {
            stopRc_ = STOP_RESUME_WINDOWS_FAILED;
            stopResumeErrorMail(true, stopRc_);
        }
    }
    // The processes are left running so that they can finish ending. stopDeferred_ records that,
    // and stopStepProcesses() clears it once they are really frozen.
    if (deferred) {
        dprintfx(D::ALWAYS,
                 "%s: Step %s is being either checkpointed or terminated.  The windows are free "
                 "for the next time slice, but this step will not be suspended until the "
                 "checkpoint or termination is complete.\n",
                 __func__, id().c_str());
        stopDeferred_ = true;
        stopped_ = true;
    } else if (suspend_job() != 0) {
        stopRc_ = STOP_RESUME_PROCESSES_FAILED;
        stopResumeErrorMail(true, stopRc_);
    }
    // Paired with monitorWallClock() in resume(): time spent stopped is not watched against the
    // step's wall clock.
    ignoreWallClock();
    ++stopCount_;
    // Set even when a part above failed, because resume() does nothing for a step not marked
    // stopped and would then leave disabled windows as they are.
    stopped_ = true;
    dprintfx(D::ALWAYS, "stop: Suspended Starter %d with id %s\n", starterPid(), id().c_str());
    return stopRc_;
}

// The freeze is tried a second time if the first try fails, and only two failures in a row give
// -1. Without a Startd object there is nothing to call and the step is simply marked stopped.
int StartdStep::suspend_job() {
    Startd *d = Startd::theStartd;
    if (d && d->process_tracking_suspend_job(starterPid()) != 0 &&
        d->process_tracking_suspend_job(starterPid()) != 0)
        return -1;
    stopped_ = true;
    return 0;
}

// Does the freezing that stop() put off. On failure stopDeferred_ stays set, so resume() still
// knows that the processes were not frozen.
void StartdStep::stopStepProcesses() {
    if (suspend_job() != 0) {
        dprintfx(D::ALWAYS, "%s: Failed for step %s.\n", __func__, id().c_str());
        return;
    }
    stopDeferred_ = false;
}

// Undoes stop() in the same order, windows before processes, so that the processes do not run
// again before their windows are back. Each failure returns with stopped_ still set, which lets a
// later call try again from the start.
int StartdStep::resume() {
    resumeRc_ = STOP_RESUME_OK;
    if (!stopped_) return resumeRc_;
    if (isTerminated()) {
        resumeRc_ = STOP_RESUME_TERMINATED;
        return resumeRc_;
    }
    // A deferred stop froze no processes, so there are none to thaw; the windows are still enabled
    // if stop() disabled them.
    const bool leaveProcesses = stopDeferred_;
    if (leaveProcesses)
        dprintfx(kDaemonFlag,
                 "resume: Job is checkpointing; load windows but don't resume processes\n");
    if (!windowsKept_ && _local_network_tables.size() > 0) {
        dprintfx(D::ALWAYS, "resume: Starter %d step Id %s -- Enabling Adapter Resources\n",
                 starterPid(), id().c_str());
        EnableSWT enable("int StartdStep::resume(): Enable Switch Table");
        traverseSwitchTables(enable);
        if (enable.result != 0) {
            resumeRc_ = STOP_RESUME_WINDOWS_FAILED;
            stopResumeErrorMail(false, resumeRc_);
            return resumeRc_;
        }
    }
    Startd *d = Startd::theStartd;
    if (!leaveProcesses && d && d->process_tracking_resume_job(starterPid()) != 0) {
        resumeRc_ = STOP_RESUME_PROCESSES_FAILED;
        stopResumeErrorMail(false, resumeRc_);
        return resumeRc_;
    }
    monitorWallClock();
    stopped_ = false;
    dprintfx(D::ALWAYS, "resume: Resumed Starter %d %s\n", starterPid(), id().c_str());
    return resumeRc_;
}

// Tells the administrators which half of a stop or resume failed, with the tail of the daemon's
// log added. Failing to mail is logged and never changes the caller's result.
void StartdStep::stopResumeErrorMail(bool stopping, int rc) {
    Startd *d = Startd::theStartd;
    if (!d) return;
    const string machine = d->localMachineName();
    dprintfx(kJobFlow, stopping ? "Reporting job suspension error to administrators.\n"
                                : "Reporting job resumption failure to administrators.\n");
    const char *first =
        stopping ? "Step %s encountered an error during suspension on machine %s. Depending on "
                   "the severity of this error the step may fail to restart during resume.\n"
                 : "Step %s encountered an error during resume on machine %s.\n";
    dprintfx(kJobFlow, first, id().c_str(), machine.c_str());
    auto mail = std::make_unique<LocalMailer>();
    mail->initialize(Startd::administrators(), string(), string("Tarvex Problem\n"));
    mail->append_line(first, id().c_str(), machine.c_str());
    if (rc == STOP_RESUME_PROCESSES_FAILED)
        mail->append(string(stopping ? "The process tracking kernel extension was unable to "
                                      "stop\nthe job step's processes.\n"
                                    : "The process tracking kernel extension was unable to "
                                      "continue\nthe job step's processes.\n"));
    else if (rc == STOP_RESUME_WINDOWS_FAILED)
        mail->append(string(stopping ? "The job step's adapter windows could not be disabled.\n"
                                    : "The job step's adapter windows could not be enabled.\n"));
    d->appendLogTail(*mail);
    // The step lock is held here: the mail program is waited for on a
    // thread of its own.
    if (Thread::start(&sendMail, mail.get(), "StartdStep::stopResumeErrorMail") < 0) {
        dprintfx(D::ALWAYS, "%s: Cannot start a thread to mail the administrators.\n",
                 programName());
        return;
    }
    // The thread deletes the mailer from here on. Letting go only after a successful start means
    // that a failed start still frees it on return.
    mail.release();
}
