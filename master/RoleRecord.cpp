/*
 * Keeps a one-line-of-text record file naming a role's holder. Writing opens the file without
 * emptying it, checks what was opened, and only then replaces the text. Both functions do nothing
 * when no directory is given.
 */
#include "master/RoleRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"

namespace {
string pathOf(const string &dir, const char *file) {
    return dir + "/" + file;
}
}  // namespace

bool writeRoleRecord(const string &dir, const char *file, const string &host) {
    if (dir.empty()) return false;
    const string path = pathOf(dir, file);
    const mode_t mask = umask(022);
    // O_NOFOLLOW makes a link fail here, and O_NONBLOCK keeps a pipe of that name from blocking
    // the master. O_TRUNC is left out because the file must be checked before its text is lost.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    const int openError = errno;
    umask(mask);
    if (fd < 0) {
        dprintfx(D::ALWAYS, "The role record %s cannot be opened: %s.\n", path.c_str(),
                 std::strerror(openError));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    if (!ok) {
        dprintfx(D::ALWAYS, "The role record %s is not a file of this process; it is left alone.\n",
                 path.c_str());
    } else {
        const size_t length = std::strlen(host.c_str());
        ok = ftruncate(fd, 0) == 0 &&
             write(fd, host.c_str(), length) == static_cast<ssize_t>(length);
        if (!ok)
            dprintfx(D::ALWAYS, "The role record %s cannot be written: %s.\n", path.c_str(),
                     std::strerror(errno));
    }
    close(fd);
    return ok;
}

void removeRoleRecord(const string &dir, const char *file) {
    if (dir.empty()) return;
    const string path = pathOf(dir, file);
    // A record that is already gone counts as removed, with no log line.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        dprintfx(D::ALWAYS, "The role record %s cannot be removed: %s.\n", path.c_str(),
                 std::strerror(errno));
}
