#include "runtime/process/ProcessWatch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/sync/Thread.h"

namespace {
struct Watch {
    int fd;
    pid_t pid;
    std::function<void(pid_t)> ended;
};

void waitForEnd(void *arg) {
    auto *w = static_cast<Watch *>(arg);
    pollfd p{w->fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(w->fd);
    w->ended(w->pid);
    delete w;
}
}  // namespace

namespace ProcessWatch {
int watch(pid_t pid, std::function<void(pid_t)> ended) {
    if (pid <= 1) return -ESRCH;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return -errno;
    auto *w = new Watch{fd, pid, std::move(ended)};
    int rc = Thread::start(&waitForEnd, w, "ProcessWatch::waitForEnd");
    if (rc < 0) {
        close(fd);
        delete w;
        return rc == Thread::kRefused ? -EAGAIN : rc;
    }
    return 0;
}
}  // namespace ProcessWatch
