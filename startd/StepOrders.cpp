// The orders that reach one step's starter from outside the step's own
// progress: suspend and resume by the machine's policy or the daemon-wide
// orders, vacate and kill. Without a signal value of the order's own the
// starter gets a Unix signal; the tree's orders carry one in a SignalJob.
#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StepStart.h"
#include "startd/commands/StarterOrdersOutbound.h"

namespace {
// SignalJob's commands and modes.
constexpr int kVacateCommand = 56;
constexpr int kKillCommand = 53;
constexpr int kModeOk = 2;
constexpr int kModeNotOk = 3;
// Reject code of a step killed before its starter ran.
constexpr int kRejectKilledPending = 7;
}  // namespace

void StartdStep::kill_starter(int sig) {
    const int pid = starterPid();
    // As root, whoever this thread works for now; and only a starter this
    // daemon launched or took over is signalled: a pid that is no longer
    // one of them is left alone.
    EffectiveUser::Scope root(0);
    StarterProcess::signalStarter(pid, sig);
    dprintfx(D::ALWAYS, "kill_starter: Sending signal %d to starter %d.\n", sig, pid);
}

void StartdStep::suspend_order() {
    dprintfx(D::ALWAYS, "Called suspend_order()\n");
    if (starterPid() < 1) {
        dprintfx(D::ALWAYS, "Called suspend_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGUSR1);
    change_state(STARTD_JOB_SUSPENDED);
}

void StartdStep::resume_order() {
    dprintfx(D::ALWAYS, "Called resume_order()\n");
    if (starterPid() < 1) {
        dprintfx(D::ALWAYS, "Called resume_order, but no starter process active\n");
        return;
    }
    kill_starter(SIGCONT);
    change_state(STARTD_JOB_RUNNING);
}

void StartdStep::vacate_order(int sig, const int *signal) {
    dprintfx(D::ALWAYS, "Called vacate_order() for step %s.\n", id().c_str());
    {
        SemaphoreWriteGuard stepGuard(stepLock());
        if (starterPid() > 0) {
            save_usage();
            addStartdFlags(SF_VACATE_ORDERED);
            change_state(STARTD_JOB_VACATING);
            if (signal)
                enQueue(new SignalJobOutboundTransaction(signal, id(), kVacateCommand, kModeOk));
            else
                kill_starter(sig);
            return;
        }
        dprintfx(D::ALWAYS, "VACATE_JOB: no starter process active for step %s.\n", id().c_str());
        if (!isTerminated() && localStatus()) localStatus()->state(Status::STATUS_VACATED);
    }
    {
        SemaphoreWriteGuard status(statusLock);
        processStatus();
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}

void StartdStep::kill_job(int ok, const int *signal) {
    bool pending = false;
    {
        SemaphoreWriteGuard stepGuard(stepLock());
        dprintfx(D::ALWAYS, ok == 1 ? "Called kill_job(OK)\n" : "Called kill_job(NOT_OK)\n");
        if (starterPid() < 1) {
            dprintfx(D::ALWAYS, "Deleting pending job %s.\n", id().c_str());
            pending = true;
        } else {
            dprintfx(D::ALWAYS, "Deleting active job %s.\n", id().c_str());
            save_usage();
            addStartdFlags(SF_VACATE_ORDERED);
            change_state(STARTD_JOB_TERMINATING);
            if (signal)
                enQueue(new SignalJobOutboundTransaction(signal, id(), kKillCommand,
                                                         ok == 1 ? kModeOk : kModeNotOk));
            else
                kill_starter(ok == 1 ? SIGINT : SIGQUIT);
        }
    }
    if (pending) StepStart::rejectJob(this, kRejectKilledPending);
}
