// Two more ways a step ends: an interactive job that cannot run after its
// arrival (its launcher hears of it, the central manager is not told),
// and the vacating of the steps a failed cluster ran.
#include <memory>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kNotRunnable = 1002;
}  // namespace

void LmDaemon::dontRun(Job *job, const string &reason) {
    static const char *const fn = "void LmDaemon::dontRun(Job*, string&)";
    static const char *const label = "LmDaemon::dontRun";
    dprintfx(D::ALWAYS, "%s: %s\n", fn, reason.c_str());
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        ScheddStep *record = registry_.findStep(step->id(), label);
        if (record) record->Lock(label);
        step->messages(reason);
        step->setStartTime(0);
        dprintfx(D::ALWAYS, "NOT_RUN: Forwarding NOTRUN to API.\n");
        step->setCompletionCode(kNotRunnable);
        if (record) {
            // Through the registry, so that the step leaves the idle count
            // and counts among its job's ended steps.
            record->flags |= ScheddStep::CM_KNOWS_END;
            if (step->state() != Step::STATE_NOT_RUN)
                registry_.requeueStep(record, Step::STATE_NOT_RUN);
            tellAPI(record);
            record->UnLock(label);
            record->rel_stepRef(label);
        } else if (step->state() != Step::STATE_NOT_RUN) {
            step->state(Step::STATE_NOT_RUN);
        }
    }
}

void LmDaemon::forceVacatesThread(void *arg) {
    static const char *const label = "static void LmDaemon::forceVacatesThread(void*)";
    std::unique_ptr<std::vector<string>> ids(static_cast<std::vector<string> *>(arg));
    LmDaemon *daemon = theLmDaemon;
    if (!daemon) return;
    for (const string &id : *ids) {
        ScheddStep *record = daemon->registry_.findStep(id, label);
        if (!record) {
            dprintfx(D::ALWAYS, "%s: Could not find corresponding ScheddStep for %s.\n", label,
                     id.c_str());
            continue;
        }
        dprintfx(D::JOBFLOW, "%s: Found corresponding ScheddStep for %s.\n", label, id.c_str());
        record->Lock(label);
        if (record->step()) daemon->vacateStep(record, nullptr);
        record->UnLock(label);
        record->rel_stepRef(label);
    }
}
