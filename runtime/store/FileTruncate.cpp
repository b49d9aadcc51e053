/*
 * Shortens files with ftruncate, retried when interrupted, either once to a given length or
 * repeatedly down to nothing.
 */
#include "runtime/store/FileTruncate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

int truncateTo(int fd, off_t length) {
    int rc;
    do {
        rc = ::ftruncate(fd, length);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

void freeUnlinkedInSteps(int fd, off_t stepBytes) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_nlink != 0 || !S_ISREG(st.st_mode)) return;
    // Any failure only leaves the rest to the close.
    for (off_t length = st.st_size; length > 0;) {
        // With size 10 and step 4 the lengths are 6, 2, 0; stepBytes must be positive for the loop
        // to end.
        length = length > stepBytes ? length - stepBytes : 0;
        if (truncateTo(fd, length) != 0) return;
    }
}
