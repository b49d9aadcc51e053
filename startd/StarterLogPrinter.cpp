/*
 * Appends starters' own log files to one shared log and moves that log aside when it grows too
 * large, holding one mutex through each call so that a configuration read cannot change the path
 * during a merge.
 */
#include "startd/StarterLogPrinter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "runtime/base/Log.h"
#include "runtime/base/LogCopy.h"

void StarterLogPrinter::init(const string &path, long maxBytes, bool truncateOnOpen) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool opened = !(path == path_);
    path_ = path;
    maxBytes_ = maxBytes;
    if (!opened || !truncateOnOpen || path_.empty()) return;
    // Without O_CREAT a missing log stays missing, which is no error here; O_NOFOLLOW makes a
    // symbolic link fail.
    int fd = open(path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        close(fd);
    else if (errno != ENOENT)
        dprintfx(D::ALWAYS, "Cannot truncate the starter log %s, errno = %d.\n", path_.c_str(),
                 errno);
}

int StarterLogPrinter::merge(const string &file) {
    std::lock_guard<std::mutex> guard(lock_);
    if (path_.empty()) return -ENOENT;
    int rc = dcopy(file, path_);
    struct stat st {};
    // Tested after the copy, so the log can pass the limit by one merge. A limit of 0 or less
    // means none. The rename replaces an earlier ".old", and its failure does not change the
    // result.
    if (maxBytes_ > 0 && lstat(path_.c_str(), &st) == 0 && st.st_size > maxBytes_) {
        const string old = path_ + ".old";
        if (std::rename(path_.c_str(), old.c_str()) != 0)
            dprintfx(D::ALWAYS, "Cannot move the starter log %s to %s, errno = %d.\n",
                     path_.c_str(), old.c_str(), errno);
    }
    return rc;
}

string StarterLogPrinter::path() {
    std::lock_guard<std::mutex> guard(lock_);
    return path_;
}
