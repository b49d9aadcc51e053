#include "runtime/process/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

extern char **environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {
std::vector<char> copyOf(const string &s) {
    std::vector<char> v(s.c_str(), s.c_str() + s.length() + 1);
    return v;
}

void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// After the spawn: the child's ends of the three pipes close here and the
// parent keeps the others (stdin's write end, stdout's and stderr's read
// ends).
void keepParentEnds(int made[3][2], int kept[3]) {
    closeFd(made[0][0]);
    closeFd(made[1][1]);
    closeFd(made[2][1]);
    kept[0] = made[0][1];
    kept[1] = made[1][0];
    kept[2] = made[2][0];
}

// Only async-signal-safe calls from here on in the child.
void writeCode(int fd, int code) {
    ssize_t rc;
    do {
        rc = write(fd, &code, sizeof code);
    } while (rc < 0 && errno == EINTR);
}

}  // namespace

Process::Process() = default;

Process::~Process() {
    ProcessMgr::instance().forget(this);
    for (int &fd : pipeFds_) closeFd(fd);
}

int Process::spawnve(SynchronizationEvent *exitEvent, const char *path,
                     const std::vector<string> &argv, const std::vector<string> &env) {
    path_ = path;
    argvStore_.clear();
    envStore_.clear();
    for (const string &a : argv) argvStore_.push_back(copyOf(a));
    for (const string &e : env) envStore_.push_back(copyOf(e));
    argvPtrs_.clear();
    envPtrs_.clear();
    for (auto &a : argvStore_) argvPtrs_.push_back(a.data());
    argvPtrs_.push_back(nullptr);
    if (!envStore_.empty()) {
        for (auto &e : envStore_) envPtrs_.push_back(e.data());
        envPtrs_.push_back(nullptr);
    }
    return spawn(exitEvent, false);
}

int Process::spawnv(SynchronizationEvent *exitEvent, const char *path,
                    const std::vector<string> &argv) {
    return spawnve(exitEvent, path, argv, {});
}

int Process::spawnl(SynchronizationEvent *exitEvent, const char *path, const char *arg0, ...) {
    std::vector<string> argv;
    va_list ap;
    va_start(ap, arg0);
    for (const char *a = arg0; a; a = va_arg(ap, const char *)) argv.emplace_back(a);
    va_end(ap);
    return spawnv(exitEvent, path, argv);
}

int Process::open(SynchronizationEvent *exitEvent, const char *path,
                  const std::vector<string> &argv) {
    path_ = path;
    argvStore_.clear();
    envStore_.clear();
    envPtrs_.clear();
    for (const string &a : argv) argvStore_.push_back(copyOf(a));
    argvPtrs_.clear();
    for (auto &a : argvStore_) argvPtrs_.push_back(a.data());
    argvPtrs_.push_back(nullptr);
    return spawn(exitEvent, true);
}

int Process::spawn(SynchronizationEvent *exitEvent, bool pipes) {
    if (pid_ > 0 && !reaped()) return -EBUSY;
    if (direct_ && (uid_ != static_cast<uid_t>(-1) || gid_ != static_cast<gid_t>(-1)))
        return -EINVAL;
    int report[2] = {-1, -1};
    if (!direct_ && pipe2(report, O_CLOEXEC) < 0) return -errno;
    int childEnds[3] = {stdFds_[0], stdFds_[1], stdFds_[2]};
    int made[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    if (pipes) {
        for (int i = 0; i < 3; ++i) {
            const int rc = socketPipes_ ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, made[i])
                                        : pipe2(made[i], O_CLOEXEC);
            if (rc < 0) {
                int err = errno;
                for (auto &p : made) closeFd(p[0]), closeFd(p[1]);
                closeFd(report[0]);
                closeFd(report[1]);
                return -err;
            }
        }
        // stdin: the child reads end 0; stdout and stderr: the child writes end 1.
        childEnds[0] = made[0][0];
        childEnds[1] = made[1][1];
        childEnds[2] = made[2][1];
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = -1;
        usage_ = {};
        reaped_ = false;
    }
    exitEvent_ = exitEvent;
    ProcessMgr &mgr = ProcessMgr::instance();
    if (direct_) {
        pid_t pid = spawnDirect(childEnds);
        if (pipes) keepParentEnds(made, pipeFds_);
        if (pid < 0) {
            for (int &fd : pipeFds_) closeFd(fd);
            return pid;
        }
        // The reaper waits only for the children in its table, so the
        // child (which may have ended already) is left for it from here.
        pid_ = pid;
        {
            std::lock_guard<std::mutex> guard(mgr.lock_);
            mgr.add(this);
        }
        mgr.spawned(this);
        return pid;
    }
    pid_t pid;
    {
        // Held across fork, so that the reaper cannot meet the pid before
        // it is known.
        std::lock_guard<std::mutex> guard(mgr.lock_);
        pid = fork();
        if (pid == 0) runChild(report[1], childEnds);
        if (pid > 0) {
            pid_ = pid;
            mgr.add(this);
        }
    }
    int forkErr = errno;
    close(report[1]);
    if (pipes) keepParentEnds(made, pipeFds_);
    if (pid < 0) {
        close(report[0]);
        for (int &fd : pipeFds_) closeFd(fd);
        return -forkErr;
    }
    int code = 0;
    ssize_t got;
    do {
        got = read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        // The child failed before its program ran and ends at once: it is
        // waited for here, and its entry goes.
        mgr.abandon(this);
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            status_ = status;
            reaped_ = true;
        }
        for (int &fd : pipeFds_) closeFd(fd);
        return code < 0 ? code : -ECHILD;
    }
    mgr.spawned(this);
    return pid;
}

namespace {
// What a direct spawn's child needs, on the parent's stack (the child
// shares the parent's memory until its program runs).
struct DirectChild {
    const char *path;
    char *const *argv;
    char *const *envp;
    const int *ends;
    bool resetIds;
    bool newSession;
    int err = 0;  // set by the child when a step before the program fails
};

// The kernel's form of a signal disposition (the C library's would keep
// its own two signals away from the default).
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    uint64_t mask;
};

// The child of a direct spawn: it runs on a stack of its own in the
// parent's memory while the parent waits, so it makes system calls only,
// touching nothing of the parent's but the record it was given. Not
// instrumented: no sanitizer state is set up for it.
__attribute__((no_sanitize("address", "undefined"))) int directChild(void *arg) {
    auto *c = static_cast<DirectChild *>(arg);
    // Every signal at its default (the parent blocked them all, so none
    // reached a handler of the parent's meanwhile).
    const KernelSigaction byDefault{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            syscall(SYS_rt_sigaction, sig, &byDefault, nullptr, sizeof byDefault.mask);
    if (c->newSession ? syscall(SYS_setsid) < 0 : syscall(SYS_setpgid, 0, 0) != 0) goto failed;
    // The effective ids become the real ones: the user first, as root's
    // is needed to change the group.
    if (c->resetIds && (syscall(SYS_setresuid, -1, syscall(SYS_getuid), -1) != 0 ||
                        syscall(SYS_setresgid, -1, syscall(SYS_getgid), -1) != 0))
        goto failed;
    for (int i = 0; i < 3; ++i) {
        if (c->ends[i] < 0) continue;
        // A descriptor already at its number stays, without close-on-exec.
        long rc = c->ends[i] == i ? syscall(SYS_fcntl, i, F_SETFD, 0)
                                  : syscall(SYS_dup3, c->ends[i], i, 0);
        if (rc < 0) goto failed;
    }
    // Nothing else of the parent's reaches the program.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) goto failed;
    {
        const uint64_t none = 0;
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    }
    syscall(SYS_execve, c->path, c->argv, c->envp);
failed:
    c->err = errno;
    _exit(127);
}

// The stacks direct spawns' children run on, each made once (with a guard
// page below it) and kept: as many as spawns ever ran at once. A spawn
// then maps and unmaps nothing, where the process's memory map lock, taken
// for writing, would hold up every other thread's page faults and
// mappings. Never destroyed: a detached thread may spawn while the
// process exits.
class ChildStacks {
  public:
    static constexpr size_t kBytes = 64 * 1024;

    static ChildStacks &instance() {
        static auto *stacks = new ChildStacks;
        return *stacks;
    }
    // The lowest address of a stack, or null when none can be made.
    char *take() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!free_.empty()) {
                char *stack = free_.back();
                free_.pop_back();
                return stack;
            }
        }
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *area = mmap(nullptr, kBytes + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) return nullptr;
        char *stack = static_cast<char *>(area) + page;
        if (mprotect(stack, kBytes, PROT_READ | PROT_WRITE) != 0) {
            munmap(area, kBytes + page);
            return nullptr;
        }
        return stack;
    }
    void give(char *stack) {
        std::lock_guard<std::mutex> guard(lock_);
        free_.push_back(stack);
    }

  private:
    std::mutex lock_;
    std::vector<char *> free_;
};
}  // namespace

pid_t Process::spawnDirect(const int childEnds[3]) {
    ChildStacks &stacks = ChildStacks::instance();
    char *stack = stacks.take();
    if (!stack) return -ENOMEM;
    DirectChild child{programPath(), argvArray(), envArray() ? envArray() : environ, childEnds,
                      resetIds_, newSession_};
    // The stack grows down from its end.
    void *top = stack + ChildStacks::kBytes;
    // Every signal blocked until the child has reset them, so that no
    // handler of the parent's runs on the child's side; the parent's mask
    // comes back once the child has started its program or failed.
    const uint64_t all = ~uint64_t{0};
    uint64_t saved = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &saved, sizeof all);
    // The parent is held until the child has run its program (or ended).
    pid_t pid = clone(directChild, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int cloneErr = errno;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &saved, nullptr, sizeof saved);
    // The child has left the stack: it runs its program or has ended.
    stacks.give(stack);
    if (pid < 0) return -cloneErr;
    if (child.err != 0) {
        // The child is not in the table of children: it is waited for here.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -child.err;
    }
    return pid;
}

void Process::runChild(int reportFd, const int childEnds[3]) {
    if (newSession_ ? setsid() < 0 : setpgid(0, 0) != 0) {
        writeCode(reportFd, -errno);
        _exit(127);
    }
    // The daemon's signal arrangements are not the program's.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < 3; ++i) {
        if (childEnds[i] < 0) continue;
        if (dup2(childEnds[i], i) < 0) {
            writeCode(reportFd, -errno);
            _exit(127);
        }
    }
    // Nothing else of the parent's reaches the program.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (gid_ != static_cast<gid_t>(-1)) {
        if ((geteuid() == 0 && setgroups(1, &gid_) < 0) || setgid(gid_) < 0) {
            writeCode(reportFd, -errno);
            _exit(127);
        }
    }
    if (uid_ != static_cast<uid_t>(-1) && setuid(uid_) < 0) {
        writeCode(reportFd, -errno);
        _exit(127);
    }
    if (initialize() != 0) {
        init_failure();
        writeCode(reportFd, -ECANCELED);
        _exit(126);
    }
    execIt();
    int err = errno;
    exec_failure();
    writeCode(reportFd, -err);
    _exit(127);
}

int Process::execIt() {
    if (envArray()) return execve(programPath(), argvArray(), envArray());
    return execv(programPath(), argvArray());
}

void Process::childEnded(int status, const struct rusage &usage) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        status_ = status;
        usage_ = usage;
        reaped_ = true;
    }
    terminated();
    SynchronizationEvent *event = exitEvent_;
    if (auto *e = dynamic_cast<Event *>(event))
        e->do_post(status);
    else if (event)
        event->post_ready();
    std::lock_guard<std::mutex> guard(lock_);
    ended_.notify_all();
}

int Process::waitStatus() const {
    std::lock_guard<std::mutex> guard(lock_);
    return status_;
}

struct rusage Process::usage() const {
    std::lock_guard<std::mutex> guard(lock_);
    return usage_;
}

bool Process::reaped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return reaped_;
}

bool Process::waitForExit(long timeoutMs) {
    std::unique_lock<std::mutex> guard(lock_);
    if (timeoutMs <= 0) {
        ended_.wait(guard, [this] { return reaped_; });
        return true;
    }
    return ended_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return reaped_; });
}

void Process::closePipe(int which) {
    if (which >= 0 && which < 3) closeFd(pipeFds_[which]);
}

int Process::releasePipe(int which) {
    if (which < 0 || which >= 3) return -1;
    const int fd = pipeFds_[which];
    pipeFds_[which] = -1;
    return fd;
}

int Process::kill(int sig) {
    if (pid_ <= 0 || reaped()) return -ESRCH;
    if (::kill(-pid_, sig) == 0) return 0;
    if (::kill(pid_, sig) == 0) return 0;
    return -errno;
}

ProcessMgr &ProcessMgr::instance() {
    // Never destroyed: the reaper runs until the process ends.
    static ProcessMgr *m = new ProcessMgr;
    return *m;
}

void ProcessMgr::setThreaded(bool threaded) {
    std::lock_guard<std::mutex> guard(lock_);
    threaded_ = threaded;
}

void ProcessMgr::add(Process *p) {
    children_[p->pid_] = Child{p, true};
    if (threaded_) startThreadLocked();
}

void ProcessMgr::spawned(Process *p) {
    pid_t pid;
    {
        std::lock_guard<std::mutex> guard(lock_);
        pid = p->pid_;
        auto it = children_.find(pid);
        if (it != children_.end() && it->second.process == p) it->second.spawning = false;
    }
    // It may have ended already, its signal passed over while it was
    // spawning. Only this child is looked at: a look at every child takes as
    // long as there are children, holding the process table's lock that
    // every process and thread creation on the machine waits for.
    siginfo_t info{};
    int rc;
    do {
        rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 || info.si_pid != 0) childSignal();
}

void ProcessMgr::abandon(Process *p) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = children_.find(p->pid_);
    if (it != children_.end() && it->second.process == p) children_.erase(it);
}

void ProcessMgr::forget(Process *p) {
    std::unique_lock<std::mutex> guard(lock_);
    for (auto &entry : children_)
        if (entry.second.process == p) entry.second.process = nullptr;
    delivered_.wait(guard, [&] {
        return delivering_ != p || pthread_equal(deliveringThread_, pthread_self());
    });
}

void ProcessMgr::childSignal() {
    bool threaded;
    {
        std::lock_guard<std::mutex> guard(lock_);
        signalled_ = true;
        threaded = threaded_;
        wake_.notify_all();
    }
    if (!threaded) reap();
}

int ProcessMgr::reap() {
    std::unique_lock<std::mutex> guard(lock_);
    int reapedCount = 0;
    // The ended children one at a time, looked at without being reaped,
    // so that the work does not grow with the children still running. A
    // child made elsewhere (system, popen) is left to its maker: then every
    // child of the table is asked.
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return reapedCount;  // no children at all
        }
        if (info.si_pid == 0) return reapedCount;  // none has ended
        auto it = children_.find(info.si_pid);
        if (it == children_.end() || it->second.spawning) break;
        int status = 0;
        rusage usage{};
        pid_t rc;
        do {
            rc = wait4(it->first, &status, WNOHANG, &usage);
        } while (rc < 0 && errno == EINTR);
        Process *p = it->second.process;
        children_.erase(it);
        if (rc <= 0) continue;
        ++reapedCount;
        if (p) deliver(guard, p, status, usage);
    }
    return reapedCount + reapEach(guard);
}

int ProcessMgr::reapEach(std::unique_lock<std::mutex> &guard) {
    int reapedCount = 0;
    for (auto it = children_.begin(); it != children_.end();) {
        if (it->second.spawning) {
            ++it;
            continue;
        }
        int status = 0;
        rusage usage{};
        pid_t rc = wait4(it->first, &status, WNOHANG, &usage);
        if (rc == 0 || (rc < 0 && errno == EINTR)) {
            ++it;
            continue;
        }
        Process *p = it->second.process;
        it = children_.erase(it);
        if (rc < 0) continue;  // not ours any more (ECHILD)
        ++reapedCount;
        if (!p) continue;
        deliver(guard, p, status, usage);
        it = children_.begin();  // the table may have changed meanwhile
    }
    return reapedCount;
}

void ProcessMgr::deliver(std::unique_lock<std::mutex> &guard, Process *p, int status,
                         const struct rusage &usage) {
    delivering_ = p;
    deliveringThread_ = pthread_self();
    guard.unlock();
    p->childEnded(status, usage);
    guard.lock();
    delivering_ = nullptr;
    delivered_.notify_all();
}

int ProcessMgr::childCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(children_.size());
}

void ProcessMgr::startThreadLocked() {
    if (threadRunning_) return;
    int rc = Thread::start(threadBody, this, "ProcessMgr");
    if (rc > 0)
        threadRunning_ = true;
    else
        dprintfx(D::ALWAYS, "ProcessMgr: Unable to start the process manager thread: %s.\n",
                 Thread::errorText(rc).c_str());
}

void ProcessMgr::threadBody(void *arg) {
    auto *m = static_cast<ProcessMgr *>(arg);
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(m->lock_);
            // SIGCHLD wakes the reaper; the bounded wait covers a signal
            // that arrived while nothing was waiting for it.
            m->wake_.wait_for(guard, std::chrono::seconds(1), [m] { return m->signalled_; });
            m->signalled_ = false;
        }
        m->reap();
    }
}
