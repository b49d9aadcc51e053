/*
 * Reads a whole file into memory, replaces one by way of a temporary file, and locks or unlocks
 * all of an open file; the functions share no state and answer false on failure.
 */
#include "resmgr/SpoolFileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/base/Log.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/FileDesc.h"

namespace SpoolFileAccess {

bool readWholeFile(const string &path, std::vector<char> &out, size_t limit, bool *missing) {
    if (missing) *missing = false;
    std::unique_ptr<FileDesc> f = FileDesc::open(path.c_str(), O_RDONLY);
    if (!f) {
        if (missing) *missing = errno == ENOENT;
        return false;
    }
    char chunk[65536];
    for (;;) {
        long n = f->read(chunk, sizeof chunk);
        if (n < 0) return false;
        if (n == 0) return true;
        // The block that would pass the limit is dropped whole: with a limit of 100000, an empty
        // out and full reads, out ends at 65536 bytes.
        if (out.size() + static_cast<size_t>(n) > limit) return true;  // read what fits
        out.insert(out.end(), chunk, chunk + n);
    }
}

bool replaceFile(const string &path, const std::vector<char> &record, mode_t mode,
                 const char *crashPoint, const char *label) {
    const string temp = path + ".tmp";
    std::unique_ptr<FileDesc> f =
        FileDesc::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    bool written = f && fchmod(f->fd(), mode) == 0 &&
                   f->write(record.data(), static_cast<long>(record.size())) >= 0 && f->sync() == 0;
    // Saved here because close and removeFile can change errno before the log line uses it.
    int savedErrno = errno;
    if (f && f->close() != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    if (written) {
        CrashPoint::at(crashPoint);
        written = ::rename(temp.c_str(), path.c_str()) == 0 && syncDirectoryOf(path.c_str()) == 0;
        savedErrno = errno;
    }
    if (!written) {
        dprintfx(D::ALWAYS, "%s ERROR writing %s: %s\n", label, path.c_str(), strerror(savedErrno));
        removeFile(temp.c_str());
    }
    return written;
}

bool lockWholeFile(int fd, short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    // Length 0 reaches to the end of the file however far it grows, so an empty lock file is
    // covered too.
    fl.l_len = 0;
    fl.l_pid = getpid();
    // F_SETLK fails at once when another process holds a conflicting lock; the lock belongs to the
    // process and does not hold back its own threads.
    return fcntl(fd, F_SETLK, &fl) == 0;
}

}  // namespace SpoolFileAccess
