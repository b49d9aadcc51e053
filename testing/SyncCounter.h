// Counts the sync calls (fsync, fdatasync, syncfs) of one process while
// the object lives: a "perf stat" child on the syscall entry tracepoints.
// Needs perf and the right to trace the process.
#pragma once

#include <sys/types.h>

#include <string>

namespace standin {
class SyncCounter {
  public:
    explicit SyncCounter(pid_t pid);
    ~SyncCounter();
    SyncCounter(const SyncCounter &) = delete;
    SyncCounter &operator=(const SyncCounter &) = delete;

    // Stops counting: the syncs seen, or -1 when perf counted nothing.
    long stop();

  private:
    std::string out_;
    pid_t child_ = -1;
};
}  // namespace standin
