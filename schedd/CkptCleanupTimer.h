// The checkpoint clean-up timer: every CKPT_CLEANUP_INTERVAL seconds the
// list of checkpoint files that ended steps left ("ckpt_file_list" in the
// spool) is handed to the configured clean-up program, which removes what
// it decides and leaves the rest in the copy it was given; the rest goes
// back into the list.
//
// The names in the list come from the jobs, so the program never runs with
// more rights than the files' owners have: the names are grouped by the
// owner of each file, and the program runs once per owner, as that owner,
// on a copy that only the owner can reach. A name whose file is gone is
// dropped; one whose owner is not known stays in the list.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

struct UserEntry;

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
    // Runs the program as owner on a copy of files; what it left goes into
    // left. False when it did not run.
    bool runFor(const UserEntry &owner, const std::vector<string> &files, const string &program,
                int intervalSeconds, std::vector<string> &left);

    string spool_;
    Semaphore &listLock_;
    std::mutex lock_;
    std::condition_variable ended_;
    bool running_ = false;
    bool halted_ = false;
};
