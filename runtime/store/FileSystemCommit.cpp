#include "runtime/store/FileSystemCommit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

FileSystemCommit::~FileSystemCommit() {
    if (fd_ >= 0) ::close(fd_);
}

int FileSystemCommit::useLocked(const string &directory) {
    if (fd_ >= 0 && directory_ == directory) return 0;
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Called after quiesce: no sync runs on the old descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    directory_ = directory;
    return 0;
}

int FileSystemCommit::makeDurable(const string &directory) {
    std::unique_lock<std::mutex> hold(lock_);
    if (fd_ < 0 || directory_ != directory) {
        commit_.quiesce(hold);
        if (useLocked(directory) != 0) return -1;
    }
    const uint64_t seq = commit_.noteWrite();
    // The descriptor stays while a sync runs: it is replaced only under
    // the lock after quiesce.
    const int fd = fd_;
    auto sync = [this, fd] {
        std::function<void()> covered = rider_ ? rider_() : nullptr;
        if (::syncfs(fd) != 0) return -1;
        if (covered) covered();
        return 0;
    };
    return commit_.waitDurable(hold, seq, sync) ? 0 : -1;
}

void FileSystemCommit::shareWith(Rider rider) {
    std::unique_lock<std::mutex> hold(lock_);
    commit_.quiesce(hold);
    rider_ = std::move(rider);
}

uint64_t FileSystemCommit::syncCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return commit_.syncCount();
}
