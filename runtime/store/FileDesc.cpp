/*
 * Wraps descriptor calls so that interrupted and partial transfers are dealt with in one place. A
 * FileDesc owns its descriptor until close() or detach_fd() sets it to -1, which keeps the
 * destructor from closing it again. Both syncs give up the global thread control before they
 * block.
 */
#include "runtime/store/FileDesc.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/String.h"
#include "runtime/sync/Thread.h"

FileDesc::~FileDesc() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileDesc> FileDesc::open(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<FileDesc>(fd);
}

long FileDesc::read(void *buf, long n) {
    for (;;) {
        // One successful read may return fewer than n bytes; readFully() loops over this for an
        // exact count.
        ssize_t got = ::read(fd_, buf, static_cast<size_t>(n));
        if (got >= 0 || errno != EINTR) return got;
    }
}

long FileDesc::readFully(void *buf, long n) {
    char *p = static_cast<char *>(buf);
    long done = 0;
    while (done < n) {
        long got = read(p + done, n - done);
        if (got < 0) return -1;
        if (got == 0) {
            errno = EIO;
            return -1;
        }
        done += got;
    }
    return done;
}

long FileDesc::write(const void *buf, long n) {
    return writeAll(fd_, buf, n);
}

// Waiting for stable storage gives the global thread control up for the
// rest of the transaction (see Thread.h).
int FileDesc::sync() {
    Thread::loseControl();
    return ::fdatasync(fd_);
}

int FileDesc::close() {
    if (fd_ < 0) return 0;
    int fd = fd_;
    // Cleared before the close, whose failure is not retried: on Linux the number is already free
    // by then and another thread may have been given it.
    fd_ = -1;
    return ::close(fd);
}

int FileDesc::detach_fd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

long writeAll(int fd, const void *buf, long n) {
    const char *p = static_cast<const char *>(buf);
    long done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, p + done, static_cast<size_t>(n - done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        // No progress without an error would loop forever, so it is reported as EIO.
        if (put == 0) {
            errno = EIO;
            return -1;
        }
        done += put;
    }
    return done;
}

int removeFile(const char *path) {
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

int syncDirectoryOf(const char *path) {
    string dir(path);
    // The parent is what precedes the last slash: "/a/b" gives "/a", "/a" gives "/", and "a" gives
    // ".".
    int slash = dir.rfind('/');
    if (slash < 0)
        dir = ".";
    else if (slash == 0)
        dir = "/";
    else
        dir = dir.substr(0, slash);
    auto d = FileDesc::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (!d) return -1;
    Thread::loseControl();
    return ::fsync(d->fd());
}
