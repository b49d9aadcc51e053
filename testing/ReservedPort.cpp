#include "testing/ReservedPort.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include <netinet/in.h>

namespace standin {
namespace {
// Below the usual ephemeral range (32768 and up), above the well-known one.
constexpr int kFirst = 20000;
constexpr int kCount = 12000;
constexpr const char *kLockDir = "/tmp/tarvex-test-ports";

// Free now: a bind without SO_REUSEADDR succeeds on every address.
bool bindable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}
}  // namespace

ReservedPort::ReservedPort() {
    // Shared by every user's tests, like /tmp itself. The mode is set after
    // the mkdir, which the file-creation mask narrows; only the directory's
    // owner can set it, and for anyone else it already is what it is.
    mkdir(kLockDir, 01777);
    chmod(kLockDir, 01777);
    std::random_device seed;
    std::mt19937 pick(seed());
    for (int attempt = 0; attempt < 200 && port_ < 0; ++attempt) {
        int port = kFirst + static_cast<int>(pick() % kCount);
        char path[64];
        snprintf(path, sizeof path, "%s/%d", kLockDir, port);
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) {
            port_ = port;
            lockFd_ = fd;
        } else {
            close(fd);
        }
    }
}

ReservedPort::~ReservedPort() {
    if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace standin
