// Start-up recovery: the jobs of the job queue back into the registry.
#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmDaemon.h"
#include "schedd/LmJob.h"

void LmDaemon::readJobQueue() {
    int count = jobQueue_->scan([this](Job *job) {
        LmJob *lmJob = dynamic_cast<LmJob *>(job);
        if (!lmJob) return 0;
        lmJob->get_ref("void LmDaemon::readJobQueue()");
        int refused = registry_.insertJob(lmJob, 1);
        lmJob->rel_ref("void LmDaemon::readJobQueue()");
        return refused ? 0 : 1;
    });
    registry_.requeueAllSteps();
    dprintfx(D::ALWAYS, "%s: Job Queue read: %d jobs.\n", myName(), count);
}

int LmDaemon::jobFromSpool(Job *) { return 0; }
void LmDaemon::doScanQueueJob(Job *) {}
