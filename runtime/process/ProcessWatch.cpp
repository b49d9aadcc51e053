/*
 * Waits for a process's end by polling a pid descriptor on a thread started for each watch. The
 * registry maps pids to the same Watch objects the threads hold, and its lock covers both lookups
 * and the sending of signals. A thread takes its entry out before it closes the descriptor, so no
 * sender can use a closed or reused one.
 */
#include "runtime/process/ProcessWatch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "runtime/sync/Thread.h"

namespace {
struct Watch {
    int fd;
    pid_t pid;
    std::function<void(pid_t)> ended;
};

// The watches by pid; kept for the whole process (never destroyed), as a
// waiting thread may still end after the exit began.
struct Registry {
    std::mutex lock;
    std::map<pid_t, Watch *> watches;
};
Registry &registry() {
    static auto *r = new Registry;
    return *r;
}

int sendThrough(int fd, int sig) {
    return syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0 ? 0 : -errno;
}

void waitForEnd(void *arg) {
    auto *w = static_cast<Watch *>(arg);
    pollfd p{w->fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.watches.find(w->pid);
        // A later watch on the same pid replaces the entry, so the older thread must leave it
        // alone.
        if (it != r.watches.end() && it->second == w) r.watches.erase(it);
    }
    close(w->fd);
    // Called without the lock, so the callback may itself call watch or signal.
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
    Registry &r = registry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Entered before the thread starts: a process that ends at once would otherwise leave an
        // entry pointing to a deleted Watch.
        r.watches[pid] = w;
    }
    int rc = Thread::start(&waitForEnd, w, "ProcessWatch::waitForEnd");
    if (rc < 0) {
        {
            std::lock_guard<std::mutex> guard(r.lock);
            r.watches.erase(pid);
        }
        close(fd);
        delete w;
        // kRefused is turned into an errno value, as callers expect.
        return rc == Thread::kRefused ? -EAGAIN : rc;
    }
    return 0;
}

int signal(pid_t pid, int sig) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.watches.find(pid);
    return it == r.watches.end() ? -ESRCH : sendThrough(it->second->fd, sig);
}

void signalAll(int sig) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (auto &entry : r.watches) sendThrough(entry.second->fd, sig);
}
}  // namespace ProcessWatch
