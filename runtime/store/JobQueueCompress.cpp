// Checkpoints: the live records are written into a new dbm pair that
// replaces the old one (QueueFiles), when the journal has grown, at
// compress(), and when a writer closes the queue.
#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueFiles.h"

int JobQueue::checkpointLocked(std::unique_lock<std::mutex> &hold, bool onlyWhenDue) {
    commit_.quiesce(hold);
    // The lock was let go meanwhile: another writer may have done it, or
    // found the files broken.
    if (broken_ || !db_) {
        errno = EIO;
        return -2;
    }
    if (onlyWhenDue && !db_->checkpointDue()) return 0;
    int rc = db_->checkpoint();
    if (rc == 0) {
        // The new pair holds every write that still waits for a sync.
        commit_.markDurable();
        return 0;
    }
    int saved = errno;
    dprintfx(D::ALWAYS, "JobQueue: cannot write a checkpoint of %s, errno = %d [%s]\n",
             path_.c_str(), saved, strerror(saved));
    if (rc == -2) broken_ = true;
    errno = saved;
    return rc;
}

int JobQueue::compress() {
    static const char *const fn = "int JobQueue::compress()";
    std::unique_lock<std::mutex> hold(lock_);
    if (!usableLocked(hold)) {
        hold.unlock();
        reportFailure(fn);
        return -1;
    }
    if (db_->readOnly()) {
        errno = EROFS;
        return -1;
    }
    // A checkpoint that could not be written leaves the queue as it was
    // (logged); one that broke the files is an access failure.
    int rc = checkpointLocked(hold, false);
    if (rc != -2) return rc;
    hold.unlock();
    reportFailure(fn);
    return -1;
}
