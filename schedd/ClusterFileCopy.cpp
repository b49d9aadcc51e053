/*
 * Copies pairs of files under the identity of a given user, in a child process, so the daemon's
 * own ids stay as they are. The parent checks the paths, looks up the user and forks; the child
 * takes on the user's ids, copies pair after pair and stops at the first failure. That failure
 * comes back through a pipe as one fixed-size record, which the parent turns into message. An
 * empty pipe together with exit status 0 means success.
 */
#include "schedd/ClusterFileCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/security/UserDatabase.h"

namespace {
// What the child tells the daemon when a copy fails.
struct Failure {
    // Position of the pair in copies, or -1 when the failure came before the first file.
    int index;
    int stage;
    int error;
};
enum Stage { kIdentity = 1, kOpenSource, kNotRegular, kOpenTarget, kRead, kWrite };

// The openat2 resolution that refuses a symbolic link in any component.
int openNoLinks(const char *path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC | O_NOFOLLOW;
    // openat2 answers EINVAL for a mode without O_CREAT, so the mode is zeroed when a file is only
    // opened.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how));
}

// Answers the descriptor, -1 with errno when the open fails, or -2 when the opened file is not
// regular or cannot be examined. The type is read from the descriptor, so it is that of the file
// really opened. Callers test for -2 before any other negative value.
int openRegular(const char *path, int flags, mode_t mode, struct stat &st) {
    // Non-blocking, so that a named pipe in a path cannot hold the child.
    const int fd = openNoLinks(path, flags | O_NONBLOCK, mode);
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Runs in the child: async-signal-safe calls only.
[[noreturn]] void fail(int report, int index, Stage stage, int error) {
    Failure f{index, stage, error};
    // The record is far smaller than PIPE_BUF, so it enters the pipe whole. If the write fails,
    // exit status 1 still tells the parent.
    ssize_t ignored = write(report, &f, sizeof f);
    (void)ignored;
    _exit(1);
}

[[noreturn]] void copyInChild(int report, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                              const std::vector<std::string> &paths) {
    // The order matters: once the user id has changed, the process may no longer set its groups or
    // group id. Real, effective and saved ids change together, leaving no old id to return to. The
    // raw calls affect the calling thread alone, and a forked child has just one.
    if (syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
        syscall(SYS_setresgid, gid, gid, gid) != 0 || syscall(SYS_setresuid, uid, uid, uid) != 0 ||
        geteuid() == 0)
        fail(report, -1, kIdentity, errno);
    char buffer[65536];
    for (size_t i = 0; i + 1 < paths.size(); i += 2) {
        // paths holds from and to side by side, so i = 4 is the third pair and is reported as
        // index 2.
        const int n = static_cast<int>(i / 2);
        struct stat st {};
        const int in = openRegular(paths[i].c_str(), O_RDONLY, 0, st);
        if (in == -2) fail(report, n, kNotRegular, 0);
        if (in < 0) fail(report, n, kOpenSource, errno);
        struct stat target {};
        // Emptied only once it is known to be a regular file.
        const int out = openRegular(paths[i + 1].c_str(), O_WRONLY | O_CREAT, st.st_mode & 0777,
                                    target);
        if (out == -2) fail(report, n, kNotRegular, 0);
        if (out < 0 || ftruncate(out, 0) != 0) fail(report, n, kOpenTarget, errno);
        for (;;) {
            const ssize_t got = read(in, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) fail(report, n, kRead, errno);
            if (got == 0) break;
            // A write may take less than it was given: with got = 65536 and a first write of
            // 40000, the next one sends the remaining 25536 bytes from buffer + 40000.
            for (ssize_t done = 0; done < got;) {
                const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) fail(report, n, kWrite, errno);
                done += put;
            }
        }
        // Some file systems report a failed write only at close, so its result counts as part of
        // the copy.
        if (close(out) != 0) fail(report, n, kWrite, errno);
        close(in);
    }
    _exit(0);
}

string describe(const Failure &f, const std::vector<FileCopy> &copies) {
    if (f.stage == kIdentity)
        return string::format("The files could not be copied as the job's owner: %s.\n",
                              strerror(f.error));
    if (f.index < 0 || static_cast<size_t>(f.index) >= copies.size())
        return string("The files could not be copied.\n");
    const FileCopy &c = copies[static_cast<size_t>(f.index)];
    switch (f.stage) {
        case kOpenSource:
            return string::format("Cannot open %s to copy it to %s: %s.\n", c.from.c_str(),
                                  c.to.c_str(), strerror(f.error));
        case kNotRegular:
            return string::format("Cannot copy %s to %s: both must be regular files.\n",
                                  c.from.c_str(), c.to.c_str());
        case kOpenTarget:
            return string::format("Cannot create %s to copy %s: %s.\n", c.to.c_str(),
                                  c.from.c_str(), strerror(f.error));
        default:
            return string::format("Cannot copy %s to %s: %s.\n", c.from.c_str(), c.to.c_str(),
                                  strerror(f.error));
    }
}
}  // namespace

int copyFilesAsUser(const string &user, const std::vector<FileCopy> &copies, string &message) {
    if (copies.empty()) return 0;
    // The whole list is checked before the fork, so one relative path, even in the last pair,
    // means that nothing is copied.
    for (const FileCopy &c : copies)
        if (c.from.c_str()[0] != '/' || c.to.c_str()[0] != '/') {
            message = string::format("Cannot copy %s to %s: both paths must be absolute.\n",
                                     c.from.c_str(), c.to.c_str());
            return -2;
        }
    UserEntry owner;
    std::vector<gid_t> groups;
    if (lookUpUser(user, owner) != 0 || groupsOfUser(user, owner.gid, groups) != 0) {
        message = string::format("Cannot copy the files of user %s: the user is not known.\n",
                                 user.c_str());
        return -2;
    }
    if (owner.uid == 0 || owner.gid == 0) {
        message = string::format("The files of user %s are not copied as root.\n", user.c_str());
        return -2;
    }
    // Everything the child uses is made before it starts.
    std::vector<std::string> paths;
    for (const FileCopy &c : copies) {
        paths.emplace_back(c.from.c_str());
        paths.emplace_back(c.to.c_str());
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        message = string::format("Cannot copy the files: %s.\n", strerror(errno));
        return -2;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        copyInChild(report[1], owner.uid, owner.gid, groups, paths);
    }
    // The parent must give up its write end: otherwise the read below would never see end of file
    // when the child exits without a report.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        message = string::format("Cannot copy the files: %s.\n", strerror(errno));
        return -2;
    }
    Failure failure{};
    ssize_t got;
    do got = read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof failure)) {
        message = describe(failure, copies);
        return -2;
    }
    // Catches a child that ended without a report, for example one killed by a signal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        message = string("The process copying the files ended without copying them.\n");
        return -2;
    }
    return 0;
}
