#include "runtime/store/EntryRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace EntryRemoval {
namespace {

// A planted tree deeper than this is left rather than walked on without
// end.
constexpr int kMaxDepth = 64;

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

int removeAt(int dirFd, const char *name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    return removeEntry(dirFd, name, st, 0);
}

}  // namespace EntryRemoval
