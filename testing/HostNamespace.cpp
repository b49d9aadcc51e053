/*
 * Forks a holder process that gives itself new namespaces, prepares them and then sleeps, and
 * starts programs inside them by joining the holder's entries under /proc. The constructor waits
 * on a pipe for the holder's verdict: one zero byte for success, or a stage and an errno for
 * failure, which it keeps as text in why_. Only a ready holder's pid goes into holder_, and spawn,
 * run and the destructor go by it.
 */
#include "testing/HostNamespace.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace standin {
namespace {
constexpr int kNamespaces = CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNS;
// The namespaces a program entering the host joins; the mount namespace
// last, as the others are named by /proc of this machine's view.
constexpr struct {
    const char *file;
    int type;
} kJoined[] = {{"net", CLONE_NEWNET}, {"uts", CLONE_NEWUTS}, {"ipc", CLONE_NEWIPC},
               {"mnt", CLONE_NEWNS}};

// The holder's steps, reported back as the first byte on failure.
enum Stage : char { kReady = 0, kUnshare, kPrivate, kHosts, kHostName };
// Gives the words for a failed stage; the default also serves a holder that ended without sending
// a message.
const char *stageText(char stage) {
    switch (stage) {
        case kUnshare: return "unshare of the network, host-name, IPC and mount namespaces";
        case kPrivate: return "making the mounts private";
        case kHosts: return "bind-mounting the hosts file over /etc/hosts";
        case kHostName: return "setting the host name";
        default: return "starting the holder";
    }
}

[[noreturn]] void report(int fd, char stage) {
    const char message[2] = {stage, static_cast<char>(errno)};
    ssize_t ignored = write(fd, message, sizeof message);
    (void)ignored;
    _exit(1);
}

[[noreturn]] void holdNamespaces(int ready, pid_t parent, const char *hostName,
                                 const char *hostsFile) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before the prctl call would cause no signal, so the holder checks that
    // its parent is still the one that forked it.
    if (getppid() != parent) _exit(1);
    if (unshare(kNamespaces) != 0) report(ready, kUnshare);
    // Where the machine's mounts are shared, the bind mount below would otherwise spread to the
    // machine's own /etc/hosts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report(ready, kPrivate);
    if (*hostsFile && mount(hostsFile, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        report(ready, kHosts);
    if (sethostname(hostName, strlen(hostName)) != 0) report(ready, kHostName);
    const char done = kReady;
    if (write(ready, &done, 1) != 1) _exit(1);
    close(ready);
    for (;;) pause();
}
}  // namespace

HostNamespace::HostNamespace(const std::string &hostName, const std::string &hostsFile)
    : name_(hostName) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        why_ = std::string("pipe: ") + strerror(errno);
        return;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        holdNamespaces(ready[1], parent, hostName.c_str(), hostsFile.c_str());
    }
    // While the parent held its own copy of the writing end, read would not see the end of the
    // pipe when the holder dies silently.
    close(ready[1]);
    if (child < 0) {
        why_ = std::string("fork: ") + strerror(errno);
        close(ready[0]);
        return;
    }
    char answer[2] = {kReady, 0};
    ssize_t n;
    while ((n = read(ready[0], answer, sizeof answer)) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    if (n == 1 && answer[0] == kReady) {
        holder_ = child;
        return;
    }
    why_ = std::string(stageText(n == 2 ? answer[0] : 0)) + " failed" +
           (n == 2 ? std::string(": ") + strerror(answer[1]) : std::string());
    // holder_ stays -1 on this path, so the destructor will do nothing and the failed child has to
    // be reaped here.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

HostNamespace::~HostNamespace() {
    if (holder_ <= 0) return;
    kill(holder_, SIGKILL);
    waitpid(holder_, nullptr, 0);
}

pid_t HostNamespace::spawn(const std::vector<std::string> &argv, const Launch &launch) const {
    const Environment &env = launch.env;
    if (holder_ <= 0 || argv.empty()) return -1;
    int joined[4];
    int opened = 0;
    for (const auto &ns : kJoined) {
        const std::string path = "/proc/" + std::to_string(holder_) + "/ns/" + ns.file;
        joined[opened] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (joined[opened] < 0) break;
        ++opened;
    }
    // Everything the child needs is made before the fork: it only makes
    // system calls.
    std::vector<std::string> entries;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // The key is compared with its equals sign, so setting PATH drops PATH=/bin but keeps
        // PATH_INFO=x.
        for (const auto &[key, value] : env) replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced) entries.push_back(entry);
    }
    for (const auto &[key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char *> args, envp;
    std::vector<std::string> argvCopy = argv;
    for (std::string &a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A namespace that could not be opened leaves opened below 4; nothing is forked then, and the
    // loop at the end closes just those that were opened.
    pid_t child = opened == 4 ? fork() : -1;
    if (child == 0) {
        for (int i = 0; i < 4; ++i)
            if (setns(joined[i], kJoined[i].type) != 0) _exit(126);
        // A signal mask survives execve, so signals the test has blocked would stay blocked in the
        // program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (launch.stdoutFd >= 0 && dup2(launch.stdoutFd, 1) < 0) _exit(126);
        // Groups and gid go first, as the process may no longer change them once setuid has given
        // up root.
        if (launch.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(launch.gid) != 0 ||
                                setuid(launch.uid) != 0))
            _exit(126);
        // execve searches no PATH, so argv[0] has to be a path. Exit status 127 tells that it
        // failed, 126 that a step before it did.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    for (int i = 0; i < opened; ++i) close(joined[i]);
    return child;
}

// A program ended by a signal gives -1, just as a failed spawn does.
int HostNamespace::run(const std::vector<std::string> &argv) const {
    const pid_t child = spawn(argv);
    if (child < 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace standin
