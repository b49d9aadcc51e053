// What the registry asks of the daemon. The completed-state record is
// written here (the history record in LmDaemonHistory.cpp, the grid log
// in LmDaemonMail.cpp); the job-end thread and the reports to the
// managers come with the daemon's later pieces; until then each of those
// requests is logged and nothing is claimed to have been done.
#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StatusStoreScope.h"

void LmDaemon::storeCompleteStepStatus(Step *step, int state) {
    static const char *const label =
        "void LmDaemon::storeCompleteStepStatus(Step*, Step::state_code)";
    // Only the stored record carries state: the step never leaves its own,
    // so no state change is logged for a move it does not make.
    Step::RecordedAs recorded(*step, state);
    if (jobQueue_) {
        JobQueueTrace trace(jobQueue_, step->id());
        JobQueue::Pending *pending = StatusStoreScope::pendingSlot(jobQueue_);
        if (jobQueue_->update(*step, pending) < 0) {
            int e = errno;
            dprintfx(D::ALWAYS,
                     "storeCompleteStepStatus: Cannot store updated step %s, errno = %d (%s)\n",
                     step->id().c_str(), e, strerror(e));
        } else {
            if (pending) StatusStoreScope::written(jobQueue_, *pending);
            trace.written(label);
        }
    }
}
void LmDaemon::returnJobKey(Step *step, int) {
    logNotAvailable("The job-key return", step->id());
}
void LmDaemon::queueJobDeleteEvent(const string &schedulerId, const string &fullId) {
    static const char *const label = "void LmDaemon::queueJobDeleteEvent(const string&, const string&)";
    auto *event = new DeleteJobRmEvent;
    event->schedulerId = schedulerId;
    event->jobId = fullId;
    schedulerRegistrations_.writeLock(label);
    schedulerRegistrations_.queueEvent(event);
    schedulerRegistrations_.unLock(label);
}
void LmDaemon::purgeCredentialProxies(Job *job) {
    logNotAvailable("The proxy purge", job->id());
}
void LmDaemon::deleteApiQueue(Job *job) {
    logNotAvailable("The API queue removal", job->id());
}
