// Checkpoints: the live records are written into a new dbm pair that
// replaces the old one (QueueFiles), when the journal has grown, at
// compress(), and when a writer closes the queue.
#include <cerrno>
#include <cstring>
#include <system_error>

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueDbm.h"
#include "runtime/store/QueueFiles.h"

int JobQueue::checkpointLocked(std::unique_lock<std::mutex> &hold, bool onlyWhenDue) {
    while (checkpointing_) checkpointDone_.wait(hold);
    checkpointing_ = true;
    int rc = writeCheckpointLocked(hold, onlyWhenDue);
    if (db_) {
        // The replaced files' blocks are freed without the lock.
        int saved = errno;
        QueueFiles::Retired gone = db_->takeRetired();
        hold.unlock();
        QueueFiles::release(std::move(gone));
        hold.lock();
        errno = saved;
    }
    checkpointing_ = false;
    checkpointDone_.notify_all();
    return rc;
}

int JobQueue::writeCheckpointLocked(std::unique_lock<std::mutex> &hold, bool onlyWhenDue) {
    // No sync runs while the files change under it.
    commit_.quiesce(hold);
    if (broken_ || !db_) {
        errno = EIO;
        return -2;
    }
    if (onlyWhenDue && !db_->checkpointDue()) return 0;
    const uint64_t covered = commit_.lastWrite();
    int rc = db_->beginCheckpoint();
    if (rc == 0) {
        // Stores go on meanwhile, into both journals. The files are not
        // opened again while checkpointing_ is set, so db_ stays put.
        hold.unlock();
        rc = db_->writeCheckpoint();
        hold.lock();
        // A failed sync meanwhile: what followed it is to be cut off, which
        // the old journal alone is set up for.
        if (rc == 0 && (broken_ || db_->checkpointSpoiled())) {
            rc = -1;
            errno = EIO;
        }
        if (rc == 0) {
            // Syncs from here on answer for the new journal too; what the
            // old one alone made durable before, the rename's sync covers.
            commit_.quiesce(hold);
            db_->syncBothJournals();
            hold.unlock();
            rc = db_->renameJournal();
            hold.lock();
        }
        commit_.quiesce(hold);
        if (rc == -1) {
            db_->abandonCheckpoint();
        } else {
            int finished = db_->finishCheckpoint();
            if (rc == 0) rc = finished;
        }
    }
    if (rc == 0) {
        // The new pair holds every write made before it started.
        commit_.markDurableUpTo(covered);
        return 0;
    }
    int saved = errno;
    // One stopped at the close is no failure (see ~JobQueue).
    if (saved != ECANCELED)
        dprintfx(D::ALWAYS, "JobQueue: cannot write a checkpoint of %s, errno = %d [%s]\n",
                 path_.c_str(), saved, strerror(saved));
    if (rc == -2) broken_ = true;
    errno = saved;
    return rc;
}

void JobQueue::startCheckpointerLocked() {
    if (checkpointerRunning_ || checkpointing_) return;
    // One that ran before has ended (it cleared the flag as its last step).
    if (checkpointer_.joinable()) checkpointer_.join();
    try {
        checkpointer_ = std::thread([this] { runCheckpointer(); });
        checkpointerRunning_ = true;
    } catch (const std::system_error &e) {
        dprintfx(D::ALWAYS, "JobQueue: cannot start a thread to write a checkpoint of %s: %s\n",
                 path_.c_str(), e.what());
    }
}

void JobQueue::runCheckpointer() {
    static const char *const fn = "int JobQueue::checkpoint()";
    std::unique_lock<std::mutex> hold(lock_);
    bool broke = checkpointLocked(hold, true) == -2;
    if (broke) {
        hold.unlock();
        reportFailure(fn);
        hold.lock();
    }
    checkpointerRunning_ = false;
    checkpointDone_.notify_all();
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
