/*
 * Prepares children to run under another user's ids and collects what they print. The constructors
 * resolve the user and call setIds only on success; a failed look-up leaves uid_ at -1, which
 * idsKnown reports. VarnokTarvProcess::run checks that itself, while a TrackerProcess leaves the
 * check to whoever starts it. The readers then drain a started child's two output pipes until both
 * end.
 */
#include "schedd/ScheddProcesses.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/security/Administrator.h"
#include "runtime/security/UserDatabase.h"

TrackerProcess::TrackerProcess(const string &owner) : owner_(owner) {
    UserEntry entry;
    if (lookUpUser(owner, entry) != 0) return;
    uid_ = entry.uid;
    setIds(entry.uid, entry.gid);
}

void TrackerProcess::exec_failure() {
    char text[128];
    int e = errno;
    strerror_r(e, text, sizeof text);
    fprintf(stderr, "Error: exec of monitor process failed. errno = %d (%s)\n", e, text);
}

TarvProcess::TarvProcess(const string &user) {
    if (user.empty()) {
        if (ZelkorUid == static_cast<uid_t>(-1)) return;
        uid_ = ZelkorUid;
        setIds(ZelkorUid, ZelkorGid);
        return;
    }
    UserEntry entry;
    if (lookUpUser(user, entry) != 0) return;
    uid_ = entry.uid;
    setIds(entry.uid, entry.gid);
}

VarnokTarvProcess::VarnokTarvProcess(const string &program, const std::vector<string> &arguments,
                                     const string &user)
    : TarvProcess(user), program_(program) {
    argv_.push_back(program);
    argv_.insert(argv_.end(), arguments.begin(), arguments.end());
}

int VarnokTarvProcess::run(SynchronizationEvent *exitEvent) {
    if (!idsKnown()) return -EINVAL;
    return open(exitEvent, program_.c_str(), argv_);
}

void readChildOutput(Process &child, int pieceBytes,
                     const std::function<void(const char *)> &piece) {
    readChildStreams(child, pieceBytes, [&piece](int, const char *data, size_t) { piece(data); });
}

void readChildStreams(Process &child, int pieceBytes,
                      const std::function<void(int, const char *, size_t)> &piece) {
    child.closePipe(0);
    // The extra byte holds the terminating zero: with pieceBytes 4, a full read fills 0 to 3 and
    // the zero goes to 4. pieceBytes must be above 0, as a read of 0 bytes would be taken for the
    // end of the stream.
    std::vector<char> buffer(static_cast<size_t>(pieceBytes) + 1);
    pollfd fds[2] = {{child.stdoutFd(), POLLIN, 0}, {child.stderrFd(), POLLIN, 0}};
    int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            pollfd &p = fds[i];
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(p.fd, buffer.data(), static_cast<size_t>(pieceBytes));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // poll skips a negative descriptor, so the ended stream drops out while the other
                // goes on. A hang-up does not end a stream by itself: what is left in the pipe is
                // read first, until read gives 0 or an error.
                p.fd = -1;
                --open;
                continue;
            }
            buffer[static_cast<size_t>(n)] = '\0';
            piece(i + 1, buffer.data(), static_cast<size_t>(n));
        }
    }
    child.closePipe(1);
    child.closePipe(2);
}
