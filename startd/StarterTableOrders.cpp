// The vacate orders of the table: every listed step (at the orphan check)
// or one step is vacated with SIGTSTP, or with the order's own signal
// value in a SignalJob, after a usage pass keeps what the steps used.
#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/sync/Semaphore.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

void StarterTable::vacateAll() {
    static const char *const label = "void StarterTable::vacateAll()";
    if (count() < 1) return;
    dprintfx(0x100000, "Vacating all jobs\n");
    // The usage as it stands is kept before the starters are told.
    calc_job_usage(0, nullptr);
    for (StartdStep *step : stepsWithReferences(label)) {
        step->vacate_order(SIGTSTP, nullptr);
        StartdStep::rel_ref(step, label);
    }
}

void StarterTable::vacate_order(StartdStep *step, const int *signal) {
    calc_job_usage(0, nullptr);
    step->vacate_order(SIGTSTP, signal);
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
