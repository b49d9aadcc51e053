// The orders that cut into a running step: the terminating orders with
// their states and signals, the exit timer, suspend and resume, limits and
// the start-up failure reports of the children.
#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterProcess.h"

namespace {
// The pause between signalling a step and the order that follows.
constexpr long kSignalPauseMs = 120000;

// Logs line (with the step and its state's name) when the step has ended.
bool ignored(StatusMgr &s, const char *line) {
    // The first end state wins: each terminating order asks here before it sets its own, so a
    // later one is logged and dropped. The line given must hold exactly two %s, for the step id
    // and the state name.
    if (!s.terminated()) return false;
    dprintfx(D::ALWAYS, line, Starter::step_id, Status::stateName(s.state()));
    return true;
}
}  // namespace

// True means that this very call ended the step, and the caller then owes the children their
// signal through terminateStep. False comes back both for a step already ended and for None, and
// in either case no state is changed.
bool JobMgr::endAs(PausedOrder order) {
    switch (order) {
        case PausedOrder::Vacate:
            if (ignored(statusMgr_, "%s Vacate order is being ignored, step is already in a "
                                    "terminated state (%s).\n"))
                return false;
            statusMgr_.stepTerminated(
                catalog(19, 1, "%s: Received vacate order, step will be terminated.\n",
                        programName_),
                Status::STATUS_VACATED);
            return true;
        case PausedOrder::Remove:
            if (ignored(statusMgr_, "%s Remove order is being ignored, step is already in a "
                                    "terminated state (%s).\n"))
                return false;
            statusMgr_.stepTerminated(
                catalog(19, 2, "%s: Received remove order, step will be terminated.\n",
                        programName_),
                Status::STATUS_REMOVED);
            return true;
        case PausedOrder::Kill:
            if (ignored(statusMgr_, "%s Kill order is being ignored, step is already in a "
                                    "terminated state (%s).\n"))
                return false;
            // Kill ends in the same state as remove, so the state alone cannot tell them apart.
            // They differ in the message and in the signal, SIGQUIT here against SIGTERM.
            statusMgr_.stepTerminated(
                catalog(19, 5, "%s: Received kill order, step will be terminated.\n",
                        programName_),
                Status::STATUS_REMOVED);
            return true;
        case PausedOrder::None:
            break;
    }
    return false;
}

// The state is set before anything is signalled. With no live child terminateStep goes straight
// into cleanupJob, which must already find the step ended.
void JobMgr::vacateOrder() {
    if (endAs(PausedOrder::Vacate)) terminateStep(SIGTERM);
}

void JobMgr::removeOrder() {
    if (endAs(PausedOrder::Remove)) terminateStep(SIGTERM);
}

void JobMgr::killOrder() {
    if (endAs(PausedOrder::Kill)) terminateStep(SIGQUIT);
}

void PausedOrderEvent::post_ready() {
    owner_->runPausedOrder();
}

// The signal changes no state, so for the 120000 ms (two minutes) the step still counts as running
// and other orders are taken as usual. If one of them ends it, the held order finds that out in
// endAs and is dropped. Only one order is held: a second call replaces the first.
void JobMgr::signalThenOrder(int sig, PausedOrder order) {
    signalStep(sig);
    pausedOrder_ = order;
    pauseTimer_.enable(kSignalPauseMs, &pauseEvent_);
}

void JobMgr::runPausedOrder() {
    const PausedOrder order = pausedOrder_;
    // Cleared before the order runs, so that it is carried out once. With None, none of the three
    // tests below matches and nothing happens.
    pausedOrder_ = PausedOrder::None;
    if (order == PausedOrder::Vacate) vacateOrder();
    if (order == PausedOrder::Remove) removeOrder();
    if (order == PausedOrder::Kill) killOrder();
}

void JobMgr::rejectOrder(const string &reason) {
    if (ignored(statusMgr_,
                "%s Reject order is being ignored, step is already in a terminated state (%s).\n"))
        return;
    statusMgr_.stepTerminated(
        catalog(19, 3, "%s: Received reject order, step will be terminated. %s\n", programName_,
                reason.c_str()),
        Status::STATUS_REJECTED);
    terminateStep(SIGTERM);
}

void JobMgr::completeOrder() {
    dprintfx(D::ALWAYS, "%s Received complete job order.\n", Starter::step_id);
    if (ignored(
            statusMgr_,
            "%s Complete order is being ignored, step is already in a terminated state (%s).\n"))
        return;
    // No message goes with this state, unlike the other terminating orders, but children still
    // running are ended in the same way.
    statusMgr_.stepTerminated(Status::STATUS_COMPLETED);
    terminateStep(SIGTERM);
}

// Type 0 is cpu and type 2 wall clock; any other value is reported as ckpt_time, with -1 for both
// limits as no figures are read for it. With type 2, a soft limit of 3600 and a hard one of 4000,
// the message names wall_clock, 3600 and 4000.
void JobMgr::hardLimitExceeded(int type) {
    const StepVars &v = step_->stepVars();
    const char *label = type == 0 ? "cpu" : type == 2 ? "wall_clock" : "ckpt_time";
    int64_t soft = type == 0 ? v.taskCpuSoft : type == 2 ? v.wallClockSoft : -1;
    int64_t hard = type == 0 ? v.taskCpuHard : type == 2 ? v.wallClockHard : -1;
    if (statusMgr_.terminated()) {
        dprintfx(D::ALWAYS,
                 "%s hard %s limit has been exceeded but is being ignored because step is already "
                 "in a terminated state (%s).\n",
                 Starter::step_id, label, Status::stateName(statusMgr_.state()));
        return;
    }
    statusMgr_.stepTerminated(
        catalog(19, 49, "%s: Hard %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                programName_, label, static_cast<long long>(soft), static_cast<long long>(hard)),
        Status::STATUS_REMOVED);
    // The signal is virtual so that a manager can choose a milder one; the base answers SIGKILL.
    terminateStep(hardLimitSignal());
}

// The soft limits use the odd types: 1 is cpu, 3 wall clock, and the rest ckpt_time with -1 for
// both figures. Unlike the hard limit, this sets no end state itself but hands the message and the
// number of live children to the status manager.
void JobMgr::softLimitExceeded(int type) {
    const StepVars &v = step_->stepVars();
    const char *label = type == 1 ? "cpu" : type == 3 ? "wall_clock" : "ckpt_time";
    int64_t soft = type == 1 ? v.taskCpuSoft : type == 3 ? v.wallClockSoft : -1;
    int64_t hard = type == 1 ? v.taskCpuHard : type == 3 ? v.wallClockHard : -1;
    if (statusMgr_.terminated()) {
        dprintfx(D::ALWAYS,
                 "%s soft %s limit has been exceeded but is being ignored because step is already "
                 "in a terminated state (%s).\n",
                 Starter::step_id, label, Status::stateName(statusMgr_.state()));
        return;
    }
    statusMgr_.softLimitExceeded(
        catalog(19, 50, "%s: Soft %s limit exceeded. Soft limit %lld, Hard limit %lld\n",
                programName_, label, static_cast<long long>(soft), static_cast<long long>(hard)),
        processCount());
    // Type 5 is reported only: no process is signalled for it.
    if (type == 5) return;
    // SIGXCPU serves for wall clock as well as cpu. Without a child there is nobody to signal, and
    // terminateStep then starts the clean-up directly.
    if (processCount() == 0)
        terminateStep(SIGXCPU);
    else
        signalMaster(SIGXCPU);
}

// Sets no state, so an order must have done that first. While children live, the chain goes on
// from their exit handlers; with none left no exit will ever come, and the clean-up has to be
// called from here.
void JobMgr::terminateStep(int sig) {
    if (processCount() > 0) {
        dprintfx(D::ALWAYS, "%s Terminating step with active process count = %d.\n",
                 Starter::step_id, processCount());
        terminateProcesses(sig);
    } else {
        dprintfx(D::ALWAYS, "%s Terminating step with no active processes, state is %s.\n",
                 Starter::step_id, Status::stateName(statusMgr_.state()));
        cleanupJob();
    }
}

void JobMgr::terminateProcesses(int sig) {
    bool tasks = false;
    bool checkpointable = (step_->stepVars().flags & StepVars::CHECKPOINTABLE) != 0;
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        // A child marked by childStartupFailure gets no signal, yet it counts in processCount for
        // as long as it stays in the list.
        if (p->startupFailed()) continue;
        if (p->type() == StarterProcess::PROGRAM || p->type() == StarterProcess::TASK) {
            // Tasks are only noted here and signalled after the loop by one call of
            // terminateTasks, which a manager may override to end them in its own way.
            tasks = true;
            continue;
        }
        // In a checkpointable step no child other than the tasks is signalled, and none of them
        // arms the exit timer.
        if (checkpointable) {
            dprintfx(D::ALWAYS,
                     "%s Avoided sending signal %d to the process because checkpoint cannot be "
                     "stopped.\n",
                     Starter::step_id, sig);
            continue;
        }
        // SIGKILL cannot be caught, so the checkpoint starter gets SIGINT in its place, which it
        // can handle. SIGTERM or SIGQUIT reach it unchanged.
        int s = (p->type() == StarterProcess::CKPT_STARTER && sig == SIGKILL) ? SIGINT : sig;
        dprintfx(D::ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, s,
                 p->name().c_str(), static_cast<int>(p->pid()));
        p->signalProcessGroup(s);
        // Armed only when a signal has gone out, so a pass that skips every child starts no wait.
        armExitTimer();
    }
    if (tasks) {
        terminateTasks(sig);
        armExitTimer();
    }
}

// The base signals just the PROGRAM children. TASK children also lead terminateProcesses to call
// this, but ending them is left to the managers that override it.
void JobMgr::terminateTasks(int sig) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        if (p->type() == StarterProcess::PROGRAM) {
            dprintfx(D::ALWAYS, "%s Sending signal %d to the master task process (%d).\n",
                     Starter::step_id, sig, static_cast<int>(p->pid()));
            p->signalProcessGroup(sig);
        }
    }
}

void JobMgr::killStep() {
    dprintfx(D::ALWAYS, "%s Timer waiting for all processes to terminated has expired.\n",
             Starter::step_id);
    // SIGKILL cannot be ignored by children that outlasted the earlier signal. If all have gone by
    // now, the same call runs the clean-up instead.
    terminateStep(SIGKILL);
}

void JobMgr::suspendOrder() {
    dprintfx(D::ALWAYS, "%s Received suspend order.\n", Starter::step_id);
    if (ignored(statusMgr_,
                "%s Suspend order is being ignored, step is already in a terminated state (%s).\n"))
        return;
    if (processCount() == 0) {
        dprintfx(D::ALWAYS, "%s Suspending step with no active processes, state is %s.\n",
                 Starter::step_id, Status::stateName(statusMgr_.state()));
    } else {
        dprintfx(D::ALWAYS, "%s Suspending step with active process count = %d.\n",
                 Starter::step_id, processCount());
        // SIGSTOP can be neither caught nor ignored, and signalStep takes it to the tasks as well
        // as to the other children.
        signalStep(SIGSTOP);
    }
    // Recorded even when there was no process to stop, so that a suspend between two stages is not
    // lost.
    statusMgr_.stepSuspended();
}

void JobMgr::resumeOrder() {
    dprintfx(D::ALWAYS, "%s Received resume order.\n", Starter::step_id);
    if (ignored(statusMgr_,
                "%s Resume order is being ignored, step is already in a terminated state (%s).\n"))
        return;
    if (processCount() == 0) {
        dprintfx(D::ALWAYS, "%s Resuming step with no active processes, state is %s.\n",
                 Starter::step_id, Status::stateName(statusMgr_.state()));
    } else {
        dprintfx(D::ALWAYS, "%s Resuming step with active process count = %d.\n", Starter::step_id,
                 processCount());
        // Goes to the same children as the SIGSTOP of suspendOrder, since both use signalStep.
        signalStep(SIGCONT);
    }
    statusMgr_.stepResumed();
}

// Sends the plain signal to each child's process group, without the checkpoint exception, the
// SIGINT exchange or the exit timer of terminateProcesses. The step's state is neither read nor
// changed.
void JobMgr::signalStep(int sig) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        if (p->startupFailed()) continue;
        dprintfx(D::ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
                 p->name().c_str(), static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

// Reaches more than the master task: only TASK children and failed starts are left out, so a
// prolog or epilog running at the time gets the signal too.
void JobMgr::signalMaster(int sig) {
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c)) {
        if (p->startupFailed() || p->type() == StarterProcess::TASK) continue;
        dprintfx(D::ALWAYS, "%s Sending signal %d to the %s process (%d).\n", Starter::step_id, sig,
                 p->name().c_str(), static_cast<int>(p->pid()));
        p->signalProcessGroup(sig);
    }
}

void JobMgr::childStartupFailure(int pid, const string &message) {
    StarterProcess *child = nullptr;
    UiList<StarterProcess>::cursor_t c = nullptr;
    while (StarterProcess *p = processes_.next(c))
        if (p->pid() == pid) child = p;
    // The pid comes from the report, so it must match a live child before it may affect the step.
    if (!child) {
        dprintfx(D::ALWAYS, "%s A start-up failure report from pid %d, not a child, is dropped.\n",
                 Starter::step_id, pid);
        return;
    }
    // Marked before the failure is handled, so that signals sent as a result pass this child by.
    child->setStartupFailed();
    int code = statusMgr_.processStartupFailed(child, message);
    // Here STATUS_COMPLETED means that the failed start does not fail the step; any other code is
    // passed on as the step's error.
    if (code == Status::STATUS_COMPLETED) return;
    stepError(message, code);
}
