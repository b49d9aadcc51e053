// The table-wide vacate (StarterTable::vacateAll): the starter of every
// listed step is told to vacate it with SIGTSTP, its usage kept first; a
// step without a starter is only logged. A step's termination orders its
// starter in the same way.
#include <signal.h>

#include "runtime/base/Log.h"
#include "runtime/sync/Semaphore.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/StarterTable.h"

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
