/*
 * Wraps the semaphore operations in trace lines: p() for an exclusive hold, pr() for a shared one
 * and v() to give either back. The first line of a take is written before the wait, so a log that
 * stops there names the lock a thread is stuck on.
 */
#include "resmgr/ResMgrLocks.h"

#include "runtime/base/Log.h"

namespace ResMgrLocks {
void writeLock(Semaphore &lock, const char *name, const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, name, lock.state(), lock.sharedCount());
    lock.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, name,
             lock.state(), lock.sharedCount());
}

void readLock(Semaphore &lock, const char *name, const char *label) {
    dprintfx(D::LOCKS,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             label, name, lock.state(), lock.sharedCount());
    lock.pr();
    dprintfx(D::LOCKS, "%s : Got %s read lock.  state = %s, %d shared locks\n", label, name,
             lock.state(), lock.sharedCount());
}

void release(Semaphore &lock, const char *name, const char *label) {
    // Written before v(), because afterwards another thread may already have changed the state it
    // prints.
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             name, lock.state(), lock.sharedCount());
    lock.v();
}
}  // namespace ResMgrLocks
