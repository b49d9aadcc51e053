// Job numbers drawn from the job queue, and keys cleared in it.
#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmDaemon.h"

int LmDaemon::createCluster() { return -1; }
void LmDaemon::clearJobQueueKey(int key) {
    if (key > 0 && jobQueue_) jobQueue_->clearJobQueueKey(key);
}
