// The resource manager's traced locks: every take and release of a daemon
// lock writes the "LOCK:" trace lines with the lock's name and the
// holder's label, so that the log shows the lock order at work.
#pragma once

#include "runtime/sync/Semaphore.h"

namespace ResMgrLocks {
void writeLock(Semaphore &lock, const char *name, const char *label);
void readLock(Semaphore &lock, const char *name, const char *label);
void release(Semaphore &lock, const char *name, const char *label);
}  // namespace ResMgrLocks

// A write hold for the scope.
class TracedWriteHold {
  public:
    TracedWriteHold(Semaphore &lock, const char *name, const char *label)
        : lock_(lock), name_(name), label_(label) {
        ResMgrLocks::writeLock(lock_, name_, label_);
    }
    ~TracedWriteHold() { ResMgrLocks::release(lock_, name_, label_); }
    TracedWriteHold(const TracedWriteHold &) = delete;
    TracedWriteHold &operator=(const TracedWriteHold &) = delete;

  private:
    Semaphore &lock_;
    const char *name_;
    const char *label_;
};
