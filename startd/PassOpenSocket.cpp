// The hand-over of a requester's connection to the starter of its step:
// the command word, then the descriptor with SCM_RIGHTS, after which the
// daemon keeps no copy of it.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/StatusFile.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepRequester.h"

namespace {
constexpr const char *kLabel = "void StarterTable::pass_open_socket(ConnectionStream&, const string&, int)";

void answer(ConnectionStream &stream, int value) {
    stream.encode();
    if (stream.route(value)) stream.endofrecord(1);
}

// The requester's connection as a descriptor of the daemon's own; the
// stream stops serving it, so that nothing more is read from it here.
int takeConnection(ConnectionStream &stream) {
    const int fd = fcntl(stream.get_fd(), F_DUPFD_CLOEXEC, 3);
    stream.markBroken();
    if (fd < 0) return -1;
    int off = 0;
    ioctl(fd, FIONBIO, &off);
    return fd;
}

// One message of 2 zero bytes carrying fd; the bytes it sent.
long sendDescriptor(int socket, int fd) {
    char data[2] = {0, 0};
    iovec part{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_LEN(sizeof(int));
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_len = CMSG_LEN(sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    long sent;
    do sent = sendmsg(socket, &m, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
}
}  // namespace

void StarterTable::pass_open_socket(ConnectionStream &stream, const string &stepId, int code) {
    StartdStep *step = StatusFile::validStepId(stepId) ? getEntry(stepId, kLabel) : nullptr;
    string why;
    if (step && !StepRequester::isProcessOfStep(stream.get_fd(), step->starterPid(),
                                                step->userId(), why)) {
        // Answered as a step that is not here: the requester learns
        // nothing of another's step.
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET: Job %s: the requester is refused: %s.\n",
                 stepId.c_str(), why.c_str());
        StartdStep::rel_ref(step, kLabel);
        step = nullptr;
    } else if (!step) {
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET: Job %s cannot find starter process.\n",
                 stepId.c_str());
    }
    if (!step) {
        stream.skipRequest();
        answer(stream, -8);
        return;
    }
    step->pass_open_socket(stream, code);
    StartdStep::rel_ref(step, kLabel);
}

void StartdStep::pass_open_socket(ConnectionStream &stream, int code) {
    // Only a plain socket can go on as it is: an authenticated session's
    // state stays with this process.
    if (!dynamic_cast<SocketTransport *>(stream.transport())) {
        dprintfx(D::ALWAYS,
                 "PASS_OPEN_SOCKET: Job %s: the connection is not a plain socket and cannot be "
                 "passed.\n",
                 id().c_str());
        stream.markBroken();
        return;
    }
    FileDesc passed(takeConnection(stream));
    if (!passed.isOpen()) {
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot allocate the descriptor. errno = %d\n",
                 id().c_str(), errno);
        return;
    }
    std::unique_ptr<FileDesc> starter = contact_starter();
    if (!starter) {
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot contact starter. errno = %d\n",
                 id().c_str(), errno);
        return;
    }
    if (write(starter->fd(), &code, sizeof code) != static_cast<ssize_t>(sizeof code)) {
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET: Job %s Cannot send command to starter. errno = %d\n",
                 id().c_str(), errno);
        return;
    }
    if (sendDescriptor(starter->fd(), passed.fd()) != 2)
        dprintfx(D::ALWAYS, "PASS_OPEN_SOCKET Job %s Cannot pass fd to starter. errno = %d\n",
                 id().c_str(), errno);
}
