// The daemon's timers. Every SCHEDD_INTERVAL seconds the context timer
// checks whether the daemon has been orphaned, sends this daemon's machine
// record to the managers and checks whether a failed spool can be used
// again; the job-queue timer
// compresses fragmented queue files; the clean-up timer hands the list of
// left checkpoint files to the clean-up program.
#include <climits>
#include <condition_variable>

#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/sync/Thread.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/ReservationQueue.h"
#include "schedd/CkptCleanupTimer.h"
#include "schedd/JobQueueTimer.h"
#include "schedd/LmDaemon.h"

namespace {
constexpr int kDefaultScheddInterval = 120;
constexpr int kJobQueueThreshold = 50;
constexpr int kJobQueueInterval = 43200000;

class ContextTimer : public IntervalTimer {
  public:
    explicit ContextTimer(LmDaemon &daemon) : daemon_(daemon) {}
    ~ContextTimer() override {
        stop();
        std::unique_lock<std::mutex> hold(lock_);
        checkEnded_.wait(hold, [this] { return !checking_; });
    }

  protected:
    // The spool check writes to the spool and waits for its sync, and mails:
    // it runs on a thread of its own, so that the process's other timers
    // are not held up. A tick that finds the last check still running
    // leaves it be.
    void do_action() override {
        daemon_.check_orphan();
        // Then the managers hear of this daemon; neither waits here.
        daemon_.updateCentralManager();
        daemon_.updateResourceManager();
        std::lock_guard<std::mutex> hold(lock_);
        if (checking_) return;
        int rc = Thread::start(checkBody, this, "ContextTimer spool check");
        if (rc >= 0) {
            checking_ = true;
        } else if (rc != Thread::kRefused) {
            dprintfx(D::ALWAYS, "%s: Unable to start the spool check: %s.\n", "ContextTimer",
                     Thread::errorText(rc).c_str());
        }
    }

  private:
    static void checkBody(void *self) {
        auto *timer = static_cast<ContextTimer *>(self);
        LmDaemon::checkSpool(&timer->daemon_);
        std::lock_guard<std::mutex> hold(timer->lock_);
        timer->checking_ = false;
        timer->checkEnded_.notify_all();
    }

    LmDaemon &daemon_;
    std::mutex lock_;
    std::condition_variable checkEnded_;
    bool checking_ = false;
};
}  // namespace

void LmDaemon::init_wakeup_timers() {
    noteStartParent();
    int seconds = static_cast<int>(clusterInt(Kw::SCHEDD_INTERVAL, 0));
    if (seconds <= 0) {
        seconds = kDefaultScheddInterval;
        dprintfx(D::ALWAYS, "init_wakeup_timers: Using default SCHEDD_INTERVAL %d.\n", seconds);
    } else {
        dprintfx(D::ALWAYS, "init_wakeup_timers: Set SCHEDD_INTERVAL to %d.\n", seconds);
    }
    // The period is kept in milliseconds in an int.
    const int ms = seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
    std::lock_guard<std::mutex> hold(contextTimerLock_);
    if (!contextTimer_) contextTimer_ = std::make_unique<ContextTimer>(*this);
    contextTimer_->update_interval(ms);
    // The job-queue timer's interval is its own once it runs.
    if (!jobQueueTimer_) {
        jobQueueTimer_ = std::make_unique<JobQueueTimer>(kJobQueueThreshold);
        std::vector<JobQueue *> queues;
        for (JobQueue *q : {static_cast<JobQueue *>(reservationQueue_), jobQueue_,
                            static_cast<JobQueue *>(fairShareQueue_)})
            if (q) queues.push_back(q);
        jobQueueTimer_->setQueues(std::move(queues));
        jobQueueTimer_->update_interval(kJobQueueInterval);
    }
    const int64_t cleanup = clusterInt(Kw::CKPT_CLEANUP_INTERVAL, 0);
    if (!ckptCleanupTimer_)
        ckptCleanupTimer_ = std::make_unique<CkptCleanupTimer>(spool_, ckpt_cleanup_lock);
    if (cleanup < 1) {
        ckptCleanupTimer_->update_interval(0);
    } else {
        dprintfx(D::ALWAYS, "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to %d.\n",
                 static_cast<int>(cleanup));
        ckptCleanupTimer_->update_interval(
            cleanup > INT_MAX / 1000 ? INT_MAX : static_cast<int>(cleanup) * 1000);
        ckptCleanupTimer_->wakeup();
    }
}

void LmDaemon::rearmWakeupTimers() {
    {
        std::lock_guard<std::mutex> hold(contextTimerLock_);
        if (!contextTimer_) return;
    }
    init_wakeup_timers();
}

void LmDaemon::stopWakeupTimers() {
    // The wait for a running action is made without the lock: the action
    // may wait for a transaction that wakes the timer.
    IntervalTimer *timer = nullptr;
    JobQueueTimer *queues = nullptr;
    CkptCleanupTimer *cleanup = nullptr;
    {
        std::lock_guard<std::mutex> hold(contextTimerLock_);
        timer = contextTimer_.get();
        queues = jobQueueTimer_.get();
        cleanup = ckptCleanupTimer_.get();
    }
    if (timer) timer->stop();
    if (queues) queues->halt();
    if (cleanup) cleanup->halt();
}

void LmDaemon::wakeContextTimer() {
    std::lock_guard<std::mutex> hold(contextTimerLock_);
    if (contextTimer_) contextTimer_->wakeup();
}
