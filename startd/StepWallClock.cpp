// The wall-clock limits of a step on its primary node. The central manager
// decides when one is exceeded; the step's limits are logged as it enters
// the table.
#include "runtime/base/Log.h"
#include "runtime/model/StepVars.h"
#include "startd/StartdStep.h"

void StartdStep::setupWallClock() {
    static const char *const label = "void StartdStep::setupWallClock()";
    if (!isPrimaryNode()) return;
    const StepVars &vars = stepVars();
    const struct {
        const char *kind;
        int64_t seconds;
    } limits[] = {{"soft", vars.wallClockSoft}, {"hard", vars.wallClockHard}};
    for (const auto &limit : limits)
        if (limit.seconds != StepVars::kNoLimit)
            dprintfx(0x20000, "%s: The %s wall clock limit of step %s is %lld seconds.\n", label,
                     limit.kind, id().c_str(), static_cast<long long>(limit.seconds));
}
