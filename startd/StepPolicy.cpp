// One step weighed by the machine's policy expressions in the policy pass:
// KILL while it vacates, VACATE and CONTINUE while it is suspended,
// SUSPEND while it runs, and the forced kill of a step terminating too
// long.
#include <signal.h>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "startd/StartdStep.h"

namespace {
constexpr int kForcedKillSeconds = 240;

// The expression's truth for the step; throws when it cannot be evaluated.
bool holds(const ZqPolicyExpression &e, const char *error, const StartdPolicy &policy,
           const StartdStep *step) {
    int result = 0;
    if (evaluatePolicy(e, 0, result, StepPolicyScope(policy.machine, step)) < 0)
        throw ZqError(1, error);
    return result != 0;
}
}  // namespace

int StartdStep::evaluate_situation(int now, const StartdPolicy &policy) {
    if (startdState() == STARTD_JOB_VACATING &&
        holds(policy.kill, "Can't evaluate machine boolean \"KILL\"\n", policy, this)) {
        addStartdFlags(SF_KILL_WANTED);
        return 1;
    }
    if (startdState() == STARTD_JOB_SUSPENDED &&
        holds(policy.vacate, "Can't evaluate machine boolean \"VACATE\"\n", policy, this)) {
        addStartdFlags(SF_CKPT_VACATE_WANTED);
        return 1;
    }
    if (startdState() == STARTD_JOB_RUNNING &&
        holds(policy.suspend, "Can't evaluate machine boolean \"SUSPEND\"\n", policy, this)) {
        suspend_order();
        return 0;
    }
    if (startdState() == STARTD_JOB_SUSPENDED &&
        holds(policy.resume, "Can't evaluate machine boolean \"CONTINUE\"\n", policy, this)) {
        resume_order();
        return 0;
    }
    if (startdState() == STARTD_JOB_TERMINATING && now - stateTimer() > kForcedKillSeconds) {
        dprintfx(D::ALWAYS, "Forcing job %s\n", id().c_str());
        if (starterPid() > 0)
            kill_starter(SIGKILL);
        else
            dprintfx(D::ALWAYS, "Called force_job, but no starter process active\n");
    }
    return 0;
}
