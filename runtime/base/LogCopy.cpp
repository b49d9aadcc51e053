/*
 * Moves one log's contents onto the end of another: open both, lock the target, copy in blocks,
 * then remove the source. A failure once copying has begun leaves the source in place and the
 * bytes already appended in the target.
 */
#include "runtime/base/LogCopy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

int dcopy(const string &from, const string &to) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return -errno;
    int out = open(to.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved first, since close may change errno.
        int e = errno;
        close(in);
        return -e;
    }
    int rc = 0;
    if (flock(out, LOCK_EX) != 0) rc = -errno;
    char buffer[65536];
    while (rc == 0) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            rc = -errno;
            break;
        }
        // A write may take fewer bytes than asked, so done advances by what was taken.
        for (ssize_t done = 0; done < n && rc == 0;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno != EINTR) rc = -errno;
            if (w > 0) done += w;
        }
    }
    flock(out, LOCK_UN);
    close(out);
    close(in);
    if (rc == 0 && unlink(from.c_str()) != 0) rc = -errno;
    return rc;
}
