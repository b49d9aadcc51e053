#include "runtime/store/StepFileEntry.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"

namespace StepFileEntry {
namespace {

// A planted tree deeper than this is left (and the step refused) rather
// than walked on without end.
constexpr int kMaxDepth = 64;

// The directory part of path and its last component.
void split(const string &path, string &dir, string &name) {
    int slash = path.rfind('/');
    dir = slash < 0 ? string(".") : slash == 0 ? string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

int removeEntry(int dirFd, const char *name, const struct stat &st, int depth);

// Everything below the directory name in dirFd; 0, or -1 with errno.
int emptyDirectory(int dirFd, const char *name, int depth) {
    if (depth >= kMaxDepth) {
        errno = ELOOP;
        return -1;
    }
    int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR *d = ::fdopendir(fd);
    if (!d) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    int result = 0;
    while (dirent *e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        struct stat st {};
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            result = -1;
            break;
        }
        if (removeEntry(fd, e->d_name, st, depth + 1) != 0) {
            result = -1;
            break;
        }
    }
    int saved = errno;
    ::closedir(d);
    errno = saved;
    return result;
}

// Removes the entry name of dirFd whose status is st; 0, or -1 with errno.
int removeEntry(int dirFd, const char *name, const struct stat &st, int depth) {
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirFd, name, 0) == 0 || errno == ENOENT ? 0 : -1;
    if (emptyDirectory(dirFd, name, depth) != 0) return -1;
    return ::unlinkat(dirFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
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
    errno = error;
    return -1;
}

Kind removeForeign(const string &path) {
    string dir, name;
    split(path, dir, name);
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Kind::Foreign;
    struct stat st {};
    Kind kind = Kind::Missing;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) kind = Kind::Foreign;
    } else if (isOwn(st)) {
        kind = Kind::Own;
    } else {
        dprintfx(D::ALWAYS, "%s is not a file of this daemon (mode 0%o, owner %d); it is removed.\n",
                 path.c_str(), static_cast<unsigned>(st.st_mode), static_cast<int>(st.st_uid));
        if (removeEntry(dirFd, name.c_str(), st, 0) != 0) kind = Kind::Foreign;
    }
    int saved = errno;
    if (kind == Kind::Foreign)
        dprintfx(D::ALWAYS, "Cannot remove %s, errno = %d.\n", path.c_str(), saved);
    ::close(dirFd);
    errno = saved;
    return kind;
}

}  // namespace StepFileEntry
