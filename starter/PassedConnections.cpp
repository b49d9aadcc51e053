// The starter's socket for passed connections: the execution daemon
// connects, writes the 4-byte command word of a task's request and passes
// the task's connection as SCM_RIGHTS; the job manager runs the request.
// Only root or the administrator may connect (the socket also lives in the
// private starter directory).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/net/LocalPeer.h"
#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/process/SingleThread.h"
#include "runtime/store/FileDesc.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"

namespace {
// The job manager compares the command with its own constants of the same values, 76 and 130, so a
// change here must be made there too.
constexpr int kPassOpenSocket = 76;
constexpr int kSpawnParallelTaskManager = 130;
constexpr int kSpawnMpichTask = 167;

// A stream may deliver the word in pieces: after a read of 1 byte, left is 3 and p has moved on by
// 1. An interrupted read is repeated; end of input or another error gives false, with word
// possibly half filled. The bytes are taken in host order, which suits a local socket.
bool readWord(int fd, int &word) {
    char *p = reinterpret_cast<char *>(&word);
    size_t left = sizeof word;
    while (left > 0) {
        const ssize_t n = read(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

int Starter::enableBaseUnixSocket(string &error) {
    // A socket already open counts as success, so calling this again does no harm.
    if (baseUnixSocket_ >= 0) return 0;
    const string path = StarterSockets::passedSocketPath(configuredComm(), getpid());
    // A negative result is -errno, which is why the message below negates it. The members are set
    // only after success, so a failed attempt leaves baseUnixSocket_ at -1.
    const int fd = Socket::listenUnix(path.c_str(), SOCK_STREAM, 0600, geteuid(), getegid());
    if (fd < 0) {
        error = string::format(
            Catalog::format(1, 21,
                            "%s: Cannot establish unix domain listen socket for path, %s. "
                            "errno=%d [%s]\n"),
            myName(), path.c_str(), -fd, strerror(-fd));
        return 1;
    }
    baseUnixSocket_ = fd;
    baseUnixPath_ = path;
    SingleThread::registerFd(fd, [this](int) { startBaseUnixConnection(); });
    return 0;
}

void Starter::closeBaseUnixSocket() {
    if (baseUnixSocket_ < 0) return;
    // The descriptor leaves the dispatcher before it is closed; otherwise its number could be
    // reused while the old handler was still attached.
    SingleThread::unregisterFd(baseUnixSocket_);
    close(baseUnixSocket_);
    baseUnixSocket_ = -1;
    unlink(baseUnixPath_.c_str());
}

void Starter::startBaseUnixConnection() {
    FileDesc connection(accept4(baseUnixSocket_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection.isOpen()) {
        dprintfx(D::ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n",
                 step_id, baseUnixPath_.c_str(), errno, strerror(errno));
        // A failed accept drops the listening socket, and the end of this method then builds a new
        // one at the same path.
        closeBaseUnixSocket();
    } else if (LocalPeer::check(connection.fd(), LocalPeerRule::Privileged, "passed connection") ==
               1) {
        // The program has one thread, so a peer that connects and then stays silent would hold up
        // everything else without these timeouts.
        Socket::setTimeouts(connection.fd(), 15000, 15000);
        int command = 0;
        if (!readWord(connection.fd(), command))
            dprintfx(D::ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n",
                     step_id, baseUnixPath_.c_str());
        else if (command == kPassOpenSocket || command == kSpawnParallelTaskManager ||
                 command == kSpawnMpichTask)
            receiveOpenSocket(connection.fd(), command);
        else
            dprintfx(D::ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n",
                     step_id, command, baseUnixPath_.c_str());
    }
    if (baseUnixSocket_ >= 0) {
        // The handler is registered again after a connection has been dealt with, also when the
        // peer or its command was refused. After a closed socket, enableBaseUnixSocket does the
        // registration.
        SingleThread::registerFd(baseUnixSocket_, [this](int) { startBaseUnixConnection(); });
        return;
    }
    string error;
    if (enableBaseUnixSocket(error) != 0)
        dprintfx(D::ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n",
                 step_id, baseUnixPath_.c_str());
}

void Starter::receiveOpenSocket(int connection, int command) {
    dprintfx(D::ALWAYS, command == kSpawnParallelTaskManager
                            ? "%s Received SpawnParallelTaskManagerCmd command.\n"
                            : "%s Received PassOpenSocket command.\n",
             step_id);
    char data[32];
    // Filled with a non-zero letter so that the two zero bytes tested below must have come from
    // the sender and cannot be leftovers of the buffer.
    memset(data, 'a', sizeof data);
    iovec part{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t got;
    // The flag makes the received descriptor close-on-exec from the moment it exists, leaving no
    // gap in which a child could inherit it. A call broken by a signal is repeated.
    do got = recvmsg(connection, &m, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        dprintfx(D::ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n",
                 step_id, errno, strerror(errno));
        return;
    }
    // Stays -1 unless a control message carries exactly one descriptor; memcpy is used because the
    // data need not be aligned for an int.
    int passed = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len == CMSG_LEN(sizeof(int)))
            memcpy(&passed, CMSG_DATA(c), sizeof passed);
    // Takes ownership before the checks, so a descriptor that arrived with bad data is closed on
    // return.
    FileDesc task(passed);
    if (got < 2 || data[0] != 0 || data[1] != 0 || !task.isOpen() || (m.msg_flags & MSG_CTRUNC)) {
        dprintfx(D::ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n",
                 step_id);
        return;
    }
    dprintfx(D::ALWAYS, "%s receiveOpenSocket: Received fd %d\n", step_id, task.fd());
    // detach_fd passes ownership to the job manager. With no manager yet, the descriptor stays
    // with task and is closed here.
    if (jobMgr_) jobMgr_->runSlaveTask(task.detach_fd(), command);
}
