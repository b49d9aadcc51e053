/*
 * Reads a queue's sizes before and after a write and logs the difference, so the object must be
 * constructed before the write and written called after it.
 */
#include "schedd/JobQueueTrace.h"

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"

JobQueueTrace::JobQueueTrace(JobQueue *queue, const string &what)
    : queue_(queue), what_(what), traced_(queue && Printer::defPrinter()->wants(D::JOBQUEUE)) {
    // traced_ is fixed at construction, so written compares sizes only when a first reading
    // exists.
    if (!traced_) return;
    dprintfx(D::JOBQUEUE, "(%s)Writing to job Q\n", what_.c_str());
    dataBefore_ = queue_->dataSize();
    fileBefore_ = queue_->fileSize();
}

void JobQueueTrace::written(const char *label) {
    if (!traced_) return;
    const long long data = queue_->dataSize();
    const long long file = queue_->fileSize();
    dprintfx(D::JOBQUEUE,
             "%s: %s updated in Job Queue -- Data size changed by +%lld(%lld), File size changed "
             "by +%lld(%lld)\n",
             label, what_.c_str(), data - dataBefore_, data, file - fileBefore_, file);
}
