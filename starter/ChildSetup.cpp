// What the starter's forked children do before their program runs: the
// administrator's prolog and epilog, the user's privilege check, and the
// programs that run as the user (identity, limits, umask, directory,
// standard files), with the start-up failure report to the starter.
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Transport.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/Credential.h"
#include "runtime/security/ProcessLimit.h"
#include "starter/JobMgr.h"
#include "starter/Starter.h"
#include "starter/StarterConfig.h"
#include "starter/StarterProcess.h"

namespace {
// The connection to the starter's child socket (the child's only report
// channel), -1 when there is none.
int reportSocket = -1;

// Returns the connected descriptor, or -1 for an empty path, a path too long for the address or a
// failed call. A path as long as sun_path is refused too, as the terminating null needs the last
// byte.
int connectChildSocket(const string &path) {
    if (path.empty() || path.length() >= static_cast<int>(sizeof(sockaddr_un::sun_path))) return -1;
    // Close-on-exec keeps the socket from the program: a successful execve closes it, a failed one
    // leaves it open for the failure report.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), static_cast<size_t>(path.length()) + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Every descriptor from 3 up but keep (which also releases the parent that
// waits for the program to start).
void closeInherited(int keep) {
    // With keep at 7 this closes 3 to 6 and the next call 8 and up. With keep at 3 there is
    // nothing below it to close, and with -1 the next call closes everything from 3.
    if (keep > 3) syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(keep < 3 ? 3 : keep + 1), ~0U, 0U);
}

// The step's nine-character permission text ("RWXRWXRWX" positions, any
// other character clears the bit) becomes the file-creation mask; a step
// without one keeps the starter's own 077.
void setUmask(const string &text) {
    if (text.length() != 9) return;
    static const mode_t bits[9] = {0400, 0200, 0100, 040, 020, 010, 04, 02, 01};
    static const char letters[9] = {'R', 'W', 'X', 'R', 'W', 'X', 'R', 'W', 'X'};
    // The mask collects the bits that are not granted: "RWXR-XR-X" misses the letters at positions
    // 4 and 7, which gives 020 | 02 = 022.
    mode_t mask = 0;
    for (int i = 0; i < 9 && i < text.length(); ++i)
        if (text.c_str()[i] == letters[i]) mask |= bits[i];
    umask(mask);
}

// An absolute path is taken as it stands, any other is put under dir.
string fullPath(const string &dir, const string &path) {
    return path.c_str()[0] == '/' ? path : dir + "/" + path;
}

// The child's set-up logs to the starter's log through its own descriptor
// (the inherited ones are closed by now), appending and never rotating it,
// so its lines land between the starter's own.
void logToStarterLog(uint64_t flags) {
    const string &path = Starter::theStarter->logFileName();
    if (path.empty()) return;
    // The printer is installed only if the file opened; otherwise the child goes on without a log.
    auto *file = new PrinterToFile(path.c_str(), 0, false);
    if (!file->isOpen()) {
        delete file;
        return;
    }
    file->setDebugFlags(flags);
    Printer::setDefPrinter(file);
}

// The last match wins. The prefix includes the equals sign, and the result points into the entry's
// own text, so env must stay unchanged while it is used.
const char *envValue(const std::vector<string> &env, const char *prefix) {
    const char *found = nullptr;
    size_t n = strlen(prefix);
    for (const string &e : env)
        if (strncmp(e.c_str(), prefix, n) == 0) found = e.c_str() + n;
    return found;
}
}  // namespace

// Leaves the child with the administrator's identity, a working directory and nothing open but
// /dev/null on 0, 1 and 2. A failed identity or directory ends the child; failed opens are
// returned to the caller.
int JobMgr::initProlog() {
    if (Starter::theStarter->setTarwUid() != 0) _exit(255);
    if (chdir(ZelkorHome.empty() ? "/" : ZelkorHome.c_str()) != 0 && chdir("/") != 0) _exit(255);
    // Everything is closed first because open returns the lowest free number: the three opens
    // below then get 0, 1 and 2 in that order, which the return value checks.
    syscall(SYS_close_range, 0U, ~0U, 0U);
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open("/dev/null", O_WRONLY);
    int err = ::open("/dev/null", O_WRONLY);
    return in == 0 && out == 1 && err == 2 ? 0 : -1;
}

// The group identity and the group list are set before the process credentials, since changing
// groups needs the rights that the change of user gives up. The first failure stops the chain and
// ends the child.
int JobMgr::initCheckPriv() {
    Credential *cred = job_->credential();
    if (cred->setUserRgidEgid() != 0 || cred->setGroups() != 0 ||
        cred->setProcessCredentials(0) != 0)
        _exit(1);
    setUmask(step_->stepVars().umask);
    return 0;
}

// Does not return, and callers count on that: none of them handles the case after the call.
// Without a socket the child just exits with 255.
void JobMgr::startupFailure(const string &message) {
    if (reportSocket >= 0) {
        ConnectionStream s(std::make_unique<SocketTransport>(reportSocket));
        int pid = static_cast<int>(getpid());
        string text = message;
        int ack = 0;
        s.encode();
        if (Connection::writeHeader(s, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTER, 87),
                                    210) &&
            s.route(pid) && s.route(text) && s.endofrecord(1)) {
            // Waiting for the answer keeps the child alive until the starter has taken the report.
            // The value of the answer is not looked at.
            s.decode();
            s.route(ack);
        }
    }
    _exit(255);
}

// The order matters. Limits, nice value and groups are set while the process still has root's
// rights, then the credentials change, and the directory and standard files are opened with the
// user's own rights. Each fatal step ends in startupFailure.
void JobMgr::initMasterTask(StarterProcess *p) {
    const StepVars &v = step_->stepVars();
    Credential *cred = job_->credential();
    const char *prog = programName_;
    // The limits, opened up as root first, then the user's own and the
    // step's.
    int nice = StarterConfig::classNice(v.className);
    // Raising a hard limit needs privilege, so this cannot wait until after the change of user. It
    // also removes any lower limit inherited from the starter, which would otherwise cap the
    // values set next.
    for (int r : processLimitResources()) {
        struct rlimit open = {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(r, &open);
    }
    int rc = cred->setLimitCredentials();
    // These three codes only mean that the unlimited values set above stay in force; any other
    // nonzero code ends the start.
    if (rc == 25 || rc == 26 || rc == 27) {
        dprintfx(D::ALWAYS,
                 "Unlimited process limits will be used as the default  for the user job step.\n");
    } else if (rc != 0) {
        startupFailure(cred->errorMsg() +
                       catalog(19, 15, "%s: Unable to set process limits for user.\n", prog));
    }
    std::vector<ProcessLimit::Raw> raw;
    for (const StepVars::Limit &l : v.limits()) raw.push_back({l.resource, l.hard, l.soft});
    // The task's own CPU limit joins the step's limits when either of its values is set; a
    // negative value means not set. Resource 0 is RLIMIT_CPU on Linux. The order is hard, then
    // soft, the reverse of struct rlimit.
    if (v.taskCpuHard >= 0 || v.taskCpuSoft >= 0) raw.push_back({0, v.taskCpuHard, v.taskCpuSoft});
    for (const ProcessLimit &l : ProcessLimit::ofStep(raw)) {
        string error;
        if (l.set(step_->id(), prog, error) != 0)
            startupFailure(
                catalog(19, 16, "%s: Unable to set %s limit for user.\n", prog, l.label()) + error);
    }
    dprintfx(D::ALWAYS, "%s: Incrementing nice value by %d\n", prog, nice);
    // A return of -1 can be a valid nice value, for example -5 raised by 4, so errno is cleared
    // first and only a nonzero errno counts as failure. The failure is logged and the start goes
    // on.
    errno = 0;
    if (::nice(nice) == -1 && errno != 0)
        dprintfx(D::ALWAYS, "%s: Unable to nice(%d) : errno=%d\n", prog, nice, errno);
    if (cred->setGroups() != 0) startupFailure(cred->errorMsg());
    setUmask(v.umask);
    struct Recorded {
        int resource;
        struct rlimit limit;
    };
    // The limits as they stand before the change of credentials, to be compared with those found
    // after it. A failed getrlimit ends the list, and resources not recorded are left alone later.
    std::vector<Recorded> recorded;
    for (int r : processLimitResources()) {
        struct rlimit now;
        if (getrlimit(r, &now) != 0) {
            dprintfx(D::ALWAYS, "%s: getrlimit64() failed for resource number = %d; errno=%d\n",
                     prog, r, errno);
            break;
        }
        recorded.push_back({r, now});
    }
    if (cred->setProcessCredentials(448) != 0)
        startupFailure(catalog(19, 30, "%s: Unable to set uid for user.\n", prog) +
                       cred->errorMsg());
    // access checks with the real user id, so it says something about the user only after the
    // credentials have changed. It asks for read as well as search permission, which chdir alone
    // would not.
    if (access(v.iwd.c_str(), R_OK | X_OK) != 0) {
        // errno is saved before the catalog and string calls, which may overwrite it.
        int err = errno;
        startupFailure(
            catalog(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                    prog, "initial working", v.iwd.c_str(), machineName_.c_str(),
                    static_cast<int>(getuid()), err, strerror(err)));
    }
    for (const Recorded &r : recorded) {
        struct rlimit now;
        if (getrlimit(r.resource, &now) != 0) continue;
        struct rlimit want = now;
        // Takes the lower of the recorded and the present value, soft and hard apart, so limits
        // only go down, which needs no privilege. Recorded 100 soft and 200 hard against 150 and
        // 180 now gives 100 and 180. The soft value cannot end up above the hard one.
        if (r.limit.rlim_cur < want.rlim_cur) want.rlim_cur = r.limit.rlim_cur;
        if (r.limit.rlim_max < want.rlim_max) want.rlim_max = r.limit.rlim_max;
        if (want.rlim_cur == now.rlim_cur && want.rlim_max == now.rlim_max) continue;
        dprintfx(D::ALWAYS, "%s: Setting process %s (%d) limit to %lld (soft) and %lld (hard).\n",
                 prog, processLimitName(r.resource), r.resource,
                 static_cast<long long>(want.rlim_cur), static_cast<long long>(want.rlim_max));
        if (setrlimit(r.resource, &want) != 0)
            dprintfx(D::ALWAYS, "%s: setrlimit64() failed for resource number = %d; errno=%d\n",
                     prog, r.resource, errno);
    }
    if (chdir(v.iwd.c_str()) != 0) {
        int err = errno;
        startupFailure(
            catalog(1, 2, "%s: Cannot chdir to %s directory, %s, on %s. uid=%d errno=%d [%s]\n",
                    prog, "initial working", v.iwd.c_str(), machineName_.c_str(),
                    static_cast<int>(getuid()), err, strerror(err)));
    }
    // The standard files, opened as the user and as named (a link grants
    // nothing the user lacks); nothing of the child reaches the starter's
    // log from here on.
    Printer::setDefPrinter(nullptr);
    // Descriptors 0 to 2 are kept if they were handed over ready; otherwise they are closed so
    // that the opens below can get those numbers. With the report socket at 5, the calls close 0
    // to 4 and 6 to 255; without a socket, the second call alone closes from firstClosed on.
    const unsigned firstClosed = p->stdioPassed ? 3U : 0U;
    if (reportSocket > static_cast<int>(firstClosed))
        syscall(SYS_close_range, firstClosed, static_cast<unsigned>(reportSocket - 1), 0U);
    syscall(SYS_close_range, std::max(static_cast<unsigned>(reportSocket + 1), firstClosed), 255U,
            0U);
    if (p->stdioPassed) return;
    // Applies to output and error alike: a file that exists is either added to or emptied.
    const int truncated = p->appendStdFiles ? O_APPEND : O_TRUNC;
    struct Std {
        int fd;
        const string *name;
        int flags;
    };
    // With the same name for both, error becomes a duplicate of output and shares its file offset.
    // Two separate opens would each write from their own position and overwrite one another.
    bool sameError = v.error == v.output;
    const Std files[] = {{0, &v.input, O_RDONLY},
                         {1, &v.output, O_WRONLY | O_CREAT | truncated},
                         {2, &v.error, O_WRONLY | O_CREAT | truncated}};
    // Input, output, error, in that order: the duplicate for error needs descriptor 1 to be in
    // place already.
    for (const Std &f : files) {
        if (f.fd == 2 && sameError) {
            if (dup2(1, 2) < 0) startupFailure("dup2");
            continue;
        }
        string path = fullPath(v.iwd, *f.name);
        // The mode counts only for a file that is created, and the step's umask can take bits from
        // it.
        int fd = ::open(path.c_str(), f.flags, 0600);
        if (fd < 0) {
            int err = errno;
            startupFailure(catalog(1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                                   prog, path.c_str(), f.flags, err, strerror(err)));
        }
        // Moves the file to its standard number when open returned another one.
        if (fd != f.fd) {
            if (dup2(fd, f.fd) < 0) startupFailure("dup2");
            ::close(fd);
        }
    }
}

// Runs in the forked child and never returns: it ends in the program or in an exit. The socket for
// reports is opened first, so that later failures can reach the starter.
void JobMgr::runUserChild(StarterProcess *p) {
    // The debug flags are read before the printer is dropped, as the child's own log printer needs
    // them.
    uint64_t flags = Printer::defPrinter()->debugFlags();
    Printer::setDefPrinter(nullptr);
    reportSocket = connectChildSocket(Starter::theStarter->childSocketPath());
    // The socket must not sit on 0, 1 or 2, which belong to the standard files. It is moved to 3
    // or above and keeps close-on-exec; if the move fails, the child has no report channel.
    if (reportSocket >= 0 && reportSocket < 3) {
        int moved = fcntl(reportSocket, F_DUPFD_CLOEXEC, 3);
        ::close(reportSocket);
        reportSocket = moved;
    }
    // This has to come before the log is opened, or it would close the log's new descriptor too.
    closeInherited(reportSocket);
    logToStarterLog(flags);
    Credential *cred = job_->credential();
    if (p->type() == StarterProcess::PROGRAM || p->type() == StarterProcess::TASK) {
        // The child enters the step's group itself, before the program starts, so whatever the
        // program forks belongs to the group from birth. It is done ahead of initMasterTask, while
        // the child still has the starter's rights. A failure is only logged.
        if (StarterConfig::flag(Kw::PROCESS_TRACKING)) {
            string tasks = StarterConfig::text(Kw::FREEZER_ROOT) +
                           string::format("/Tarv/%d/%d/tasks",
                                          static_cast<int>(Starter::theStarter->startdPid()),
                                          static_cast<int>(getppid()));
            int pid = static_cast<int>(getpid());
            int fd = ::open(tasks.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                dprintfx(D::ALWAYS, "%s: Can not open file %s, errno=%d [%s]\n", programName_,
                         tasks.c_str(), errno, strerror(errno));
            } else {
                string line = string::format("%d\n", pid);
                if (::write(fd, line.c_str(), static_cast<size_t>(line.length())) != line.length())
                    dprintfx(D::ALWAYS, "%s: Can not write file %s with pid = %d, errno=%d [%s]\n",
                             programName_, tasks.c_str(), pid, errno, strerror(errno));
                else
                    dprintfx(D::ALWAYS, "%s: write pid %d of the child process to file %s\n",
                             programName_, pid, tasks.c_str());
                ::close(fd);
            }
        }
        initMasterTask(p);
    } else {
        // The user's prolog and epilog get the identity but none of the limits, directory or file
        // set-up of a task. A failure here exits with 1 and sends no report.
        if (cred->setUserRgidEgid() != 0) {
            dprintfx(D::ALWAYS, "%s: setUserRgidEgid failed - exiting\n",
                     p->type() == StarterProcess::UE_PROLOG ? "JobMgr::initUeProlog"
                                                            : "JobMgr::initUeEpilog");
            _exit(1);
        }
        if (cred->setGroups() != 0 || cred->setProcessCredentials(256) != 0) _exit(1);
    }
    // The program's own descriptors carry nothing of the starter's log.
    Printer::setDefPrinter(nullptr);
    // The login environment: the user's own name, home and shell.
    std::vector<string> env;
    // Only an entry that is exactly "USER=", "HOME=" or "SHELL=" is filled in; one that already
    // has a value passes unchanged. SHELL gets the path of the program about to run.
    for (char *const *e = p->envArray(); e && *e; ++e) {
        string entry = *e;
        if (entry == "USER=")
            entry = "USER=" + cred->userName();
        else if (entry == "HOME=")
            entry = "HOME=" + cred->homeDir();
        else if (entry == "SHELL=")
            entry = "SHELL=" + string(p->programPath());
        env.push_back(entry);
    }
    // These pointers refer to the strings in env, so env must not change from here to the execve.
    std::vector<char *> envp;
    for (string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    string extra;
    // The result of this check does not stop the start. It only adds a line to the report if the
    // execve fails.
    if (const char *pwd = envValue(env, "PWD=")) {
        struct stat st;
        int err = 0;
        int tries = 0;
        while (tries < 3 && stat(pwd, &st) != 0) ++tries, err = errno;
        // Fewer than three tries means that a stat succeeded, so the error of an earlier try is
        // replaced by the outcome of the checks for a directory and for search permission.
        if (tries < 3) err = !S_ISDIR(st.st_mode) ? ENOTDIR : (access(pwd, X_OK) != 0 ? errno : 0);
        if (err)
            extra = string::format(
                "stat check of directory \"%s\" when setting up the execution environment for "
                "command \"%s\" returned errno=%ld [%s]\n",
                pwd, p->commandText.c_str(), static_cast<long>(err), strerror(err));
    }
    // execve returns only when it fails, so everything below is the failure path.
    execve(p->programPath(), p->argvArray(), envp.data());
    int err = errno;
    string command = p->commandText;
    string message = catalog(
        19, 29, "%s: Cannot exec process for %s. errno=%ld [%s]\nFailing command: %s\n",
        programName_, p->name().c_str(), static_cast<long>(err), strerror(err), command.c_str());
    message += extra;
    struct stat st;
    // A second line tells a command that cannot be found or reached from one that exists but could
    // not be executed.
    if (stat(p->programPath(), &st) != 0) {
        int e = errno;
        message += string::format("stat check of command \"%s\" returned errno=%ld [%s]\n",
                                  p->programPath(), static_cast<long>(e), strerror(e));
    }
    startupFailure(message);
}
