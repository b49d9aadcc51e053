#include "runtime/store/FileTruncate.h"

#include <unistd.h>

#include <cerrno>

int truncateTo(int fd, off_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    return rc;
}
