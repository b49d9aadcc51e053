// The status timer's pass over the steps' tree collections and the hourly
// re-report of the steps that are ready but not yet running.
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr int kForcedAfterSeconds = 30;
}

void StarterTable::checkStatusUpdates() {
    static const char *const ref = "void StarterTable::checkStatusUpdates()";
    std::vector<StartdStep *> steps = stepsWithReferences(ref);
    for (StartdStep *s : steps)
        dprintfx(0x20000, "checkStatusUpdates: doing pid %d\n", s->starterPid());
    // The rebuilt steps whose final status still has to go up the tree.
    lockHicTable(ref);
    for (StartdStep *s : hicSteps) {
        StartdStep::get_ref(s, ref);
        steps.push_back(s);
    }
    unlockHicTable(ref);
    for (StartdStep *s : steps) {
        StartdStep::Hold children(*s, StartdStep::Lock::ChildrenStatus, ref);
        if (s->hierState() != Status::STATUS_UNSET) {
            const int now = static_cast<int>(time(nullptr));
            dprintfx(D::ALWAYS, "%s: Now time is %d  and Status Timer is %d.\n", s->id().c_str(),
                     now, s->hierStatusTime());
            if (now - s->hierStatusTime() > kForcedAfterSeconds) {
                dprintfx(D::ALWAYS,
                         "Some child failed to update Hierarchical Status. Forcing Hierarchical "
                         "update %s\n",
                         s->id().c_str());
                s->setHierStatusTime(now);
                s->sendHierarchicalStatus(1);
            }
        }
    }
    // A partial table the parent did not yet take goes to it again.
    for (StartdStep *s : steps)
        if (s->startdState() == StartdStep::STARTD_JOB_PENDING && !s->tableParent().empty())
            s->_partial_network_tables.verifyTablesSent(s->tableParent());
    for (StartdStep *s : steps) StartdStep::rel_ref(s, ref);
}

void StarterTable::verifySteps() {
    static const char *const ref = "void StarterTable::verifySteps()";
    std::vector<StartdStep *> steps = stepsWithReferences(ref);
    for (StartdStep *s : steps) {
        if (s->starterPid() > 0) {
            SemaphoreWriteGuard status(s->statusLock);
            Status *local = s->localStatus();
            if (local && local->state() == Status::STATUS_READY) s->processStatusAlways();
        }
        StartdStep::rel_ref(s, ref);
    }
}
