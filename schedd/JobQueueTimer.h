// The job-queue timer: every so often it weighs the daemon's queue files
// (reservations, jobs, fair share) and compresses those with much dead
// space; the interval adapts, shorter while a file is badly fragmented,
// longer while all of them are tidy.
#pragma once

#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/process/Timer.h"

class JobQueue;

class JobQueueTimer : public IntervalTimer {
  public:
    static constexpr int kCompressAbove = 20000;   // bytes of file
    static constexpr int kShortest = 3600000;      // ms
    static constexpr int kGrowLimit = 1431655763;  // above: the next is INT_MAX

    // The threshold in percent of dead space, held to 10..90.
    explicit JobQueueTimer(int threshold);
    ~JobQueueTimer() override;

    // Stops the timer once a running examination has ended; for good.
    void halt();
    void setThreshold(int threshold);
    int threshold() const { return threshold_; }
    // The queues to weigh, in order; the caller keeps them alive until
    // the timer has stopped.
    void setQueues(std::vector<JobQueue *> queues);

    // What one examination found of a queue.
    struct Measure {
        int efficiency;  // percent of live data
        long long fileSize;
    };
    struct Plan {
        std::vector<bool> compress;
        int interval;
    };
    // Which queues to compress and the next interval, from the threshold,
    // the current interval and the measures.
    static Plan plan(int threshold, int interval, const std::vector<Measure> &measures);

    // Weighs and compresses the queues and sets the next interval; the
    // timer's action runs it on a thread of its own.
    void examine();

  protected:
    void do_action() override;

  private:
    static void examineBody(void *self);

    int threshold_;
    std::mutex lock_;
    std::condition_variable examined_;
    std::vector<JobQueue *> queues_;
    bool examining_ = false;
    bool halted_ = false;
};
