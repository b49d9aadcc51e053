// Counts the sync calls (fsync, fdatasync, syncfs) of one process while
// the object lives: a "perf stat" child on the syscall entry tracepoints.
// With kWaits it also counts how often the process waited for a lock:
// kernel locks found taken (lock:contention_begin: the spool directory's
// lock in a create or a rename, for one), futex waits of a mutex found
// taken, and futex waits on a condition (a semaphore or a shared sync
// waited for). Needs perf and the right to trace the process.
#pragma once

#include <sys/types.h>

#include <string>

namespace standin {
class SyncCounter {
  public:
    enum Events { kSyncs, kWaits };
    explicit SyncCounter(pid_t pid, Events events = kSyncs);
    ~SyncCounter();
    SyncCounter(const SyncCounter &) = delete;
    SyncCounter &operator=(const SyncCounter &) = delete;

    // Stops counting: the syncs seen, or -1 when perf counted nothing.
    long stop();
    // After stop, with kWaits: the waits of each kind (-1 when not counted).
    long kernelLockWaits() const { return kernelLocks_; }
    long mutexWaits() const { return mutexes_; }
    long conditionWaits() const { return conditions_; }

  private:
    std::string out_;
    pid_t child_ = -1;
    long kernelLocks_ = -1;
    long mutexes_ = -1;
    long conditions_ = -1;
};
}  // namespace standin
