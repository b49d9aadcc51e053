#include "runtime/store/FileSystemCommit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileSystemCommit::~FileSystemCommit() {
    for (const std::unique_ptr<Directory> &d : directories_) ::close(d->fd);
}

FileSystemCommit::Directory *FileSystemCommit::directoryLocked(const string &path) {
    for (const std::unique_ptr<Directory> &d : directories_)
        if (d->path == path) return d.get();
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    auto d = std::make_unique<Directory>();
    d->path = path;
    d->fd = fd;
    directories_.push_back(std::move(d));
    return directories_.back().get();
}

int FileSystemCommit::makeDurable(const string &directory) {
    std::unique_lock<std::mutex> hold(lock_);
    Directory *d = directoryLocked(directory);
    if (!d) return -1;
    const uint64_t seq = d->data.noteWrite();
    const int fd = d->fd;
    auto sync = [this, fd] {
        std::function<void()> covered = rider_ ? rider_() : nullptr;
        if (::syncfs(fd) != 0) return -1;
        if (covered) covered();
        return 0;
    };
    return d->data.waitDurable(hold, seq, sync) ? 0 : -1;
}

int FileSystemCommit::makeNamesDurable(const string &directory) {
    std::unique_lock<std::mutex> hold(lock_);
    Directory *d = directoryLocked(directory);
    if (!d) return -1;
    const uint64_t seq = d->names.noteWrite();
    const int fd = d->fd;
    // A directory's sync makes its entries durable; the data of the files
    // they name was made durable before the names were made.
    auto sync = [fd] { return ::fsync(fd); };
    return d->names.waitDurable(hold, seq, sync) ? 0 : -1;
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
