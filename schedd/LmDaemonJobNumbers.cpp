// Job numbers drawn from the job queue, and keys cleared in it.
#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "schedd/JobQueueTrace.h"
#include "schedd/LmDaemon.h"

// The lock covers the draw alone and is let go before the result is judged, so the error path
// cannot leave it held. Without a queue the number is -1, just as for a failed draw; the caller
// then gets -1 and the trace is not marked as written.
int LmDaemon::createCluster() {
    static const char *const label = "int LmDaemon::createCluster()";
    JobQueueTrace trace(jobQueue_, string("Gen cluster ID"));
    // One number at a time across all threads.
    Semaphore &tree = registry_.globalScheddTreeLock;
    dprintfx(D::LOCKS, "%s: Attempting to get globalScheddTreeLock, value = %d\n", label,
             tree.value());
    tree.p();
    dprintfx(D::LOCKS, "%s: Got globalScheddTreeLock lock, value = %d\n", label, tree.value());
    int number = jobQueue_ ? jobQueue_->getCluster() : -1;
    dprintfx(D::LOCKS, "%s: Releasing globalScheddTreeLock, value = %d\n", label, tree.value());
    tree.v();
    if (number == -1) {
        dprintfx(D::ALWAYS, "Error: jobQueue return -1 as the next Job ID.\n");
        return -1;
    }
    trace.written(label);
    return number;
}

void LmDaemon::clearJobQueueKey(int key) {
    // A key of 0 or below, or a daemon without a queue, is passed over in silence.
    if (key <= 0 || !jobQueue_) return;
    if (jobQueue_->clearJobQueueKey(key) != 0)
        dprintfx(D::ALWAYS, "%s: Cannot clear jobqueue_key %d. errno = %d\n",
                 "void LmDaemon::clearJobQueueKey(int)", key, errno);
}
