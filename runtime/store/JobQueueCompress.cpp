// Compression: the live records are copied into a fresh file beside the
// queue, which is synced and renamed over the old one, so a crash leaves
// either the old file or the complete new one. The .dir file (a marker of
// the pair) stays as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueDbm.h"

namespace {

// A hidden name in the queue's directory, so that no spool clean-up takes
// it for a job's file.
string compressPath(const string &path) {
    int slash = path.rfind('/');
    string dir = slash < 0 ? string(".") : path.substr(0, slash);
    return dir + "/." + path.substr(slash + 1) + ".compress";
}

void remove(const string &path) {
    int saved = errno;
    if (removeFile(path.c_str()) != 0)
        dprintfx(D::ALWAYS, "JobQueue: cannot remove %s, errno = %d\n", path.c_str(), errno);
    errno = saved;
}

void removePair(const string &path) {
    remove(QueueDbm::pagPath(path));
    remove(QueueDbm::dirPath(path));
}

}  // namespace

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
    commit_.quiesce(hold);
    string fresh = compressPath(path_);
    removePair(fresh);  // what an interrupted compression left
    bool copied = false;
    {
        auto copy = QueueDbm::open(fresh, O_RDWR | O_CREAT, mode_);
        std::vector<QueueKey::Key> keys;
        if (copy && db_->keys(keys) == 0) {
            copied = true;
            std::vector<char> stored;
            for (const QueueKey::Key &k : keys)
                if (db_->fetch(k, stored) <= 0 || copy->store(k, stored) != 0) {
                    copied = false;
                    break;
                }
            copied = copied && copy->sync() == 0;
        }
    }
    int saved = errno;
    remove(QueueDbm::dirPath(fresh));
    if (!copied) {
        remove(QueueDbm::pagPath(fresh));
        dprintfx(D::ALWAYS, "%s: cannot copy %s for compression, errno = %d\n", fn, path_.c_str(),
                 saved);
        errno = saved;
        return -1;
    }
    db_.reset();
    bool renamed =
        ::rename(QueueDbm::pagPath(fresh).c_str(), QueueDbm::pagPath(path_).c_str()) == 0 &&
        syncDirectoryOf(QueueDbm::pagPath(path_).c_str()) == 0;
    saved = errno;
    if (!renamed) remove(QueueDbm::pagPath(fresh));
    // Writes still waiting for a sync are in the synced copy; when the copy
    // could not replace the file, the old file is synced for them.
    if (connectLocked(flags_) != 0 || (!renamed && db_->sync() != 0)) {
        broken_ = true;
        hold.unlock();
        reportFailure(fn);
        return -1;
    }
    commit_.markDurable();
    if (!renamed) {
        errno = saved;
        return -1;
    }
    return 0;
}
