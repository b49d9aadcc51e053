// zqcheckpriv: tests, with the identity of the job's user, that a job
// step's standard files can be opened: the input for reading, the output
// and error for writing (created when missing). The starter runs it with
// the initial directory and the three names; 255, 254 or 253 name the
// file that failed. Nothing is written into the files. It runs with the
// user's whole identity, so the names are opened as given: a link leads
// only where the user may go.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/store/ParentDirectory.h"

namespace {
constexpr int kTries = 30;
constexpr size_t kPathBuffer = 4096;

void priv_perror(const char *path, int err) {
    fprintf(stderr, "%s: %s (%d)\n", path, strerror(err), err);
}

bool passing(int err) {
    return err == EINTR || err == EIO || err == ETIMEDOUT;
}

// 1 when the file could be opened (and was closed again), else 0 after
// the error line.
int open_file(const char *dir, const char *name, int flags, mode_t mode, int tries) {
    char path[kPathBuffer];
    int n = name[0] == '/' ? snprintf(path, sizeof path, "%s", name)
                           : snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        priv_perror(name, ENAMETOOLONG);
        return 0;
    }
    int err = 0;
    for (int i = 0; i < tries; ++i) {
        if (i > 0) sleep(1);
        if (flags & (O_WRONLY | O_RDWR)) {
            err = checkParentDirectory(path, mode);
            if (passing(err)) continue;
            if (err != 0) break;
        }
        int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0) {
            close(fd);
            return 1;
        }
        err = errno;
        if (!passing(err)) break;
    }
    priv_perror(path, err);
    return 0;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && strncmp(argv[1], "-v", 2) == 0) {
        struct utsname u;
        printf("%-16s %s  %s  %s  %s  %d\n", "zqcheckpriv", "1.0.0", "0", __DATE__,
               uname(&u) == 0 ? u.release : "unknown", 210);
        return 0;
    }
    if (argc < 5) {
        fprintf(stderr, "Usage: %s initial_directory input output error\n",
                argc > 0 ? argv[0] : "zqcheckpriv");
        return 2;
    }
    const char *dir = argv[1];
    if (!open_file(dir, argv[2], O_RDONLY, 0, kTries)) return 255;
    if (!open_file(dir, argv[3], O_WRONLY | O_CREAT, 0666, kTries)) return 254;
    if (!open_file(dir, argv[4], O_WRONLY | O_CREAT, 0666, kTries)) return 253;
    return 0;
}
