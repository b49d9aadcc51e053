#include "runtime/store/FileSystemCommit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileSystemCommit::~FileSystemCommit() {
    for (const std::unique_ptr<Directory> &d : directories_) {
        ::close(d->fd);
        for (int fd : d->syncFds) ::close(fd);
    }
}

FileSystemCommit::Directory *FileSystemCommit::directoryLocked(const string &path) {
    for (const std::unique_ptr<Directory> &d : directories_)
        if (d->path == path) return d.get();
    auto d = std::make_unique<Directory>();
    d->path = path;
    // One descriptor for each sync of the file system that may run at
    // once, all opened now: a write-back error is reported to each file
    // open when it happened, once, so a descriptor opened later would miss
    // the errors before it, and two syncs on one descriptor could share
    // one between them; either would answer success for lost writes.
    for (size_t i = 0; i <= kFileSystemSyncsAtOnce; ++i) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (d->fd >= 0) ::close(d->fd);
            for (int open : d->syncFds) ::close(open);
            errno = error;
            return nullptr;
        }
        if (d->fd < 0)
            d->fd = fd;
        else
            d->syncFds.push_back(fd);
    }
    d->idleSyncFds = d->syncFds;
    directories_.push_back(std::move(d));
    return directories_.back().get();
}

int FileSystemCommit::makeDurable(const string &directory) {
    std::unique_lock<std::mutex> hold(lock_);
    Directory *d = directoryLocked(directory);
    if (!d) return -1;
    const uint64_t seq = d->data.noteWrite();
    auto sync = [this, d] {
        // The names noted before the sync begins are made durable by it
        // too: a sync of the file system commits its metadata.
        uint64_t names;
        std::multiset<uint64_t>::iterator inSync;
        int fd;
        {
            std::lock_guard<std::mutex> noted(lock_);
            names = d->names.lastWrite();
            inSync = d->namesInDataSyncs.insert(names);
            fd = syncFdLocked(*d);
        }
        if (fd < 0) {
            const int error = errno;
            std::lock_guard<std::mutex> done(lock_);
            d->namesInDataSyncs.erase(inSync);
            d->names.wake();
            errno = error;
            return -1;
        }
        std::function<void()> covered = rider_ ? rider_() : nullptr;
        // Without a journal, a file system's sync flushes the disk's cache
        // before it writes the blocks of the inodes it wrote back, so new
        // files' inodes, names and sizes would still sit in a volatile
        // cache: the directory's fsync writes nothing more here and only
        // flushes it.
        const int rc = ::syncfs(fd) == 0 ? ::fsync(fd) : -1;
        const int error = errno;
        {
            std::lock_guard<std::mutex> done(lock_);
            d->idleSyncFds.push_back(fd);
            d->namesInDataSyncs.erase(inSync);
            if (rc == 0 && names > 0)
                d->names.markDurableUpTo(names);
            else
                d->names.wake();
        }
        if (rc != 0) {
            errno = error;
            return -1;
        }
        if (covered) covered();
        return 0;
    };
    return d->data.waitDurableThenUnlock(hold, seq, sync) ? 0 : -1;
}

int FileSystemCommit::syncFdLocked(Directory &d) {
    // The group commit runs no more syncs at once than there are.
    if (d.idleSyncFds.empty()) {
        errno = EBUSY;
        return -1;
    }
    const int fd = d.idleSyncFds.back();
    d.idleSyncFds.pop_back();
    return fd;
}

uint64_t FileSystemCommit::noteNames(const string &directory) {
    std::lock_guard<std::mutex> hold(lock_);
    Directory *d = directoryLocked(directory);
    return d ? d->names.noteWrite() : 0;
}

int FileSystemCommit::makeNamesDurable(const string &directory, uint64_t names) {
    std::unique_lock<std::mutex> hold(lock_);
    Directory *d = directoryLocked(directory);
    if (!d) return -1;
    const int fd = d->fd;
    // A directory's sync makes its entries durable; the data of the files
    // they name was made durable before the names were made.
    auto sync = [fd] { return ::fsync(fd); };
    // A sync of the file system answers for the names when it runs now
    // and began after them, or when it is due to begin: each reads the
    // names noted as it begins.
    auto coming = [d, names] {
        return (!d->namesInDataSyncs.empty() && *d->namesInDataSyncs.rbegin() >= names) ||
               d->data.syncDue();
    };
    return d->names.waitDurableThenUnlock(hold, names, sync, coming) ? 0 : -1;
}

void FileSystemCommit::shareWith(Rider rider) {
    std::unique_lock<std::mutex> hold(lock_);
    // Each wait releases the lock, so another sync may start meanwhile.
    for (bool idle = false; !idle;) {
        idle = true;
        for (const std::unique_ptr<Directory> &d : directories_) {
            if (d->data.idle()) continue;
            idle = false;
            d->data.quiesce(hold);
        }
    }
    rider_ = std::move(rider);
}

uint64_t FileSystemCommit::syncCount() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t n = 0;
    for (const std::unique_ptr<Directory> &d : directories_)
        n += d->data.syncCount() + d->names.syncCount();
    return n;
}
