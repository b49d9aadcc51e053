/*
 * Checks a path with stat() first, then either compares the permission bits of owner, group and
 * others with a mask, or lets access() decide for the calling process.
 */
#include "runtime/process/Access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
mode_t allBits(int mode) {
    switch (mode) {
        case R_OK: return S_IRUSR | S_IRGRP | S_IROTH;
        case W_OK: return S_IWUSR | S_IWGRP | S_IWOTH;
        case X_OK: return S_IXUSR | S_IXGRP | S_IXOTH;
        default: return 0;
    }
}
}  // namespace

int zq_accessx(const char *path, int mode, Access::Who who) {
    struct stat st {};
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    if (stat(path, &st) != 0) return -1;
    if (who == Access::ALL_USERS) {
        // F_OK yields an empty mask, so existence is enough. For R_OK, mode 0640 leaves 0440 of
        // the wanted 0444 and is refused.
        mode_t bits = allBits(mode);
        if ((st.st_mode & bits) != bits) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    // access() judges by the real user and group ids, not the effective ones.
    if (mode == X_OK && !S_ISREG(st.st_mode)) {
        errno = EACCES;
        return -1;
    }
    // access() grants root execute when any execute bit is set.
    return access(path, mode) == 0 ? 0 : -1;
}
