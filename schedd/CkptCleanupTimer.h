// The checkpoint clean-up timer: every CKPT_CLEANUP_INTERVAL seconds the
// list of checkpoint files that ended steps left ("ckpt_file_list" in the
// spool) is handed to the configured clean-up program, which removes what
// it decides and leaves the rest in the copy it was given; the rest goes
// back into the list.
//
// The names in the list come from the jobs, so the program runs once a
// cycle as the administrator (the user and group of its own, never root)
// on a copy in the spool: a name the administrator cannot act on is left
// in the list, and logged.
#pragma once

#include <condition_variable>
#include <mutex>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

class CkptCleanupTimer : public IntervalTimer {
  public:
    // listLock guards the list (the daemon's ckpt_cleanup_lock).
    CkptCleanupTimer(const string &spool, Semaphore &listLock);
    ~CkptCleanupTimer() override;
    // Stops the timer once a running clean-up has ended; for good.
    void halt();

    // One clean-up cycle with the program and the interval in seconds (its
    // last argument); the timer's action runs it on a thread of its own.
    void cleanUp(const string &program, int intervalSeconds);
    // Appends what copy holds to list, under the list lock.
    void copyList(const string &list, const string &copy);

  protected:
    void do_action() override;

  private:
    static void cleanUpBody(void *self);
    // As the administrator, renames the list to a fresh copy beside it;
    // false (logged) when there is none to hand on.
    bool takeList(const string &list, string &copy);

    string spool_;
    Semaphore &listLock_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;
    bool halted_ = false;
};
