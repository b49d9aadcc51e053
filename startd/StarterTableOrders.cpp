// The vacate orders: the table-wide vacate (StarterTable::vacateAll) tells
// the starter of every listed step to vacate it with SIGTSTP, its usage
// kept first, and logs a step without a starter; the vacate of one step
// passes an explicit signal value on in a SignalJob, and a step that has
// no starter ends vacated here. A step's termination orders its starter in
// the same way.
#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/sync/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"
#include "startd/commands/StarterOrdersOutbound.h"

void StarterTable::orderStarter(StartdStep *step, int pid, int state, int sig) {
    step->save_usage();
    step->addStartdFlags(StartdStep::SF_VACATE_ORDERED);
    step->change_state(state);
    StarterProcess::signalStarter(pid, sig);
}

void StarterTable::vacateAll() {
    static const char *const label = "void StarterTable::vacateAll()";
    if (count() < 1) return;
    dprintfx(0x100000, "Vacating all jobs\n");
    // The usage as it stands is kept before the starters are told.
    calc_job_usage(0, nullptr);
    for (StartdStep *step : stepsWithReferences(label)) {
        dprintfx(D::ALWAYS, "Called vacate_order() for step %s.\n", step->id().c_str());
        {
            SemaphoreWriteGuard stepGuard(step->stepLock());
            const int pid = step->starterPid();
            if (pid > 0) {
                orderStarter(step, pid, StartdStep::STARTD_JOB_VACATING, SIGTSTP);
            } else {
                dprintfx(D::ALWAYS, "VACATE_JOB: no starter process active for step %s.\n",
                         step->id().c_str());
            }
        }
        StartdStep::rel_ref(step, label);
    }
}

void StarterTable::vacate_order(StartdStep *step, const int *signal) {
    calc_job_usage(0, nullptr);
    dprintfx(D::ALWAYS, "Called vacate_order() for step %s.\n", step->id().c_str());
    bool ended = false;
    {
        SemaphoreWriteGuard stepGuard(step->stepLock());
        const int pid = step->starterPid();
        if (pid > 0 && signal) {
            step->save_usage();
            step->addStartdFlags(StartdStep::SF_VACATE_ORDERED);
            step->change_state(StartdStep::STARTD_JOB_VACATING);
            step->enQueue(new SignalJobOutboundTransaction(signal, step->id(), 56, 2));
        } else if (pid > 0) {
            orderStarter(step, pid, StartdStep::STARTD_JOB_VACATING, SIGTSTP);
        } else {
            dprintfx(D::ALWAYS, "VACATE_JOB: no starter process active for step %s.\n",
                     step->id().c_str());
            if (!step->isTerminated() && step->localStatus())
                step->localStatus()->state(Status::STATUS_VACATED);
            ended = true;
        }
    }
    if (!ended) return;
    {
        SemaphoreWriteGuard status(step->statusLock);
        step->processStatus();
    }
    if (Startd::theStartd) Startd::theStartd->reportSoon();
}

void StarterTable::recordAcctingEvent(StartdStep *step, const char *label) {
    if (jobAccountingOn()) {
        calc_job_usage(step, 1, label);
        return;
    }
    SemaphoreWriteGuard stepGuard(step->stepLock());
    Status *status = step->localStatus();
    if (DispatchUsage *usage = status ? status->dispatchUsage() : nullptr)
        usage->update_usage(1, string(label), nullptr, nullptr);
}
