/*
 * Checks ahead of creating a file whether its directory would allow it, looking first at the path
 * itself and then at its parent.
 */
#include "runtime/store/ParentDirectory.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int checkParentDirectory(const char *path, mode_t) {
    if (!path || !*path) return ENOENT;
    size_t n = strlen(path);
    if (n >= PATH_MAX) return ENAMETOOLONG;
    // A file that is there already needs nothing of its directory.
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as present.
    if (lstat(path, &st) == 0) return 0;
    char dir[PATH_MAX];
    memcpy(dir, path, n + 1);
    char *slash = strrchr(dir, '/');
    // The parent of job is the current directory, that of /job is the root, and that of /a/job is
    // /a.
    if (!slash) {
        dir[0] = '.';
        dir[1] = '\0';
    } else if (slash == dir) {
        dir[1] = '\0';
    } else {
        *slash = '\0';
    }
    if (stat(dir, &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    if (faccessat(AT_FDCWD, dir, W_OK | X_OK, AT_EACCESS) != 0) return errno;
    return 0;
}
