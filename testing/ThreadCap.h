// While a ThreadCap lives, Thread::start refuses every new thread of the
// process (one parked thread of its own keeps the running count at the
// limit whatever other threads end meanwhile), so that a test can show
// what a component does when its thread cannot start.
#pragma once

#include "runtime/sync/Semaphore.h"

namespace standin {

class ThreadCap {
  public:
    ThreadCap();
    ~ThreadCap();
    ThreadCap(const ThreadCap &) = delete;
    ThreadCap &operator=(const ThreadCap &) = delete;

    bool holding() const { return parked_ >= 0; }

  private:
    Event release_;
    int parked_ = -1;
};

}  // namespace standin
