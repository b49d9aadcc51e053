// The heartbeat of an interactive job: its timer checks that the job's
// submitting process still listens on its port, a minute apart at first
// and less often as the checks go on; a process that does not answer
// three attempts in a row (1 and 2 seconds apart) has its job completed.
//
// The checks of all jobs share a few checking threads, and a check that
// waits before its next attempt holds none of them, so a dead listener
// delays no other job's check.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "runtime/base/String.h"
#include "runtime/process/Timer.h"

class ScheddJob;

class HeartbeatTimer : public IntervalTimer {
  public:
    static constexpr int kFirstMs = 60000;
    // Completes the abandoned job (id, submission time); 0 or -1.
    using Completion = std::function<int(const string &, int64_t)>;

    HeartbeatTimer(ScheddJob *job, Completion complete);
    ~HeartbeatTimer() override;

    // The interval that begins once the tick count reaches ticks (0: the
    // interval stays).
    static int intervalAt(int ticks);
    // Whether a connection to host's port can be made now.
    static bool listening(const string &host, int port);

    const string &jobId() const { return jobId_; }
    int ticks() const;

  protected:
    void do_action() override;

  private:
    friend class HeartbeatChecks;
    // One connection attempt (1, 2 or 3); true when the process answered.
    // After a failed third attempt the job's completion is started.
    bool attempt(int number);
    void forceComplete();
    static void forceCompleteThread(void *arg);

    string jobId_;
    int64_t submitTime_ = 0;
    int port_ = -1;
    string host_;
    bool machineKnown_ = false;
    Completion complete_;
    mutable std::mutex lock_;
    int tickCount_ = 1;
};
