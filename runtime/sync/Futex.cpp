/*
 * Makes the two private futex system calls that put threads to sleep and wake them.
 */
#include "runtime/sync/Futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/base/Error.h"

namespace Futex {

void wait(uint32_t *word, uint32_t seen) {
    long r = syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    // EAGAIN means that the word no longer held seen, EINTR that a signal came.
    ZQ_ASSERT(r == 0 || errno == EAGAIN || errno == EINTR);
}

void wake(uint32_t *word, int n) {
    long r = syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
    ZQ_ASSERT(r >= 0);
}

}  // namespace Futex
