/*
 * Decides whether a directory entry counts as a step file, and opens or clears it accordingly.
 * Every check ends in isOwn, fed from lstat, fstat or fstatat, so a link is judged as itself and
 * not by its target. Opening checks the descriptor it obtained rather than the name, so an entry
 * swapped meanwhile is still judged correctly.
 */
#include "runtime/store/StepFileEntry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/store/EntryRemoval.h"

namespace StepFileEntry {
namespace {

// The directory part of path and its last component.
void split(const string &path, string &dir, string &name) {
    // A path without a slash names an entry of the current directory; "/a" splits into "/" and
    // "a".
    int slash = path.rfind('/');
    dir = slash < 0 ? string(".") : slash == 0 ? string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

}  // namespace

bool isOwn(const struct stat &st) {
    return S_ISREG(st.st_mode) && (st.st_uid == ::geteuid() || st.st_uid == ::getuid());
}

Kind at(const string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Kind::Missing : Kind::Foreign;
    return isOwn(st) ? Kind::Own : Kind::Foreign;
}

int open(const string &path, int flags) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // A link at the name is no step file, not an error of the disk.
        if (errno == ELOOP) errno = EPERM;
        return -1;
    }
    struct stat st {};
    int error = ::fstat(fd, &st) != 0 ? errno : isOwn(st) ? 0 : EPERM;
    if (error == 0) return fd;
    ::close(fd);
    // close may change errno, so the reason is set after it.
    errno = error;
    return -1;
}

Kind removeForeign(const string &path) {
    string dir, name;
    split(path, dir, name);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Kind::Foreign;
    struct stat st {};
    // Missing stands both when nothing was found and when the removal succeeded.
    Kind kind = Kind::Missing;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) kind = Kind::Foreign;
    } else if (isOwn(st)) {
        kind = Kind::Own;
    } else {
        dprintfx(D::ALWAYS, "%s is not a file of this daemon (mode 0%o, owner %d); it is removed.\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode), static_cast<int>(st.st_uid));
        if (EntryRemoval::removeAt(dirFd, name.c_str()) != 0) kind = Kind::Foreign;
    }
    // Logging and close may overwrite the errno that explains a Foreign answer.
    int saved = errno;
    if (kind == Kind::Foreign)
        dprintfx(D::ALWAYS, "Cannot remove %s, errno = %d.\n", path.c_str(), saved);
    ::close(dirFd);
    errno = saved;
    return kind;
}

}  // namespace StepFileEntry
