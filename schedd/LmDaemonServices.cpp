// What the registry asks of the daemon. The history file, the job-end
// thread, the reports to the managers and the grid log come with the
// daemon's later pieces; until then each request is logged and nothing is
// claimed to have been done.
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/model/Step.h"
#include "schedd/LmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {
void notDone(const char *what, const string &id) {
    dprintfx(D::JOBQUEUE, "%s: %s of %s is not available in this daemon.\n", "LmDaemon", what,
             id.c_str());
}
}  // namespace

bool LmDaemon::jobAccountingOn() { return (clusterInt(Kw::ACCT, 0) & 1) != 0; }
void LmDaemon::appendJobHistory(Step *step) { notDone("The job history record", step->id()); }
void LmDaemon::storeCompleteStepStatus(Step *step, int) {
    notDone("The completed-state record", step->id());
}
void LmDaemon::returnJobKey(Step *step, int) { notDone("The job-key return", step->id()); }
void LmDaemon::startStepsTerminatedThread(ScheddJob *job) {
    notDone("The job end", job->job() ? job->job()->id() : string());
}
void LmDaemon::tellClusterCMs(ScheddStep *step, int) {
    notDone("The cluster report", step->stepId());
}
void LmDaemon::writeGlobusLogFile(ScheddStep *step, int) {
    notDone("The grid log record", step->stepId());
}
void LmDaemon::queueJobDeleteEvent(const string &, const string &fullId) {
    notDone("The job-delete event", fullId);
}
void LmDaemon::purgeCredentialProxies(Job *job) { notDone("The proxy purge", job->id()); }
IntervalTimer *LmDaemon::createHeartbeatTimer(ScheddJob *) { return nullptr; }
void LmDaemon::deleteApiQueue(Job *job) { notDone("The API queue removal", job->id()); }
