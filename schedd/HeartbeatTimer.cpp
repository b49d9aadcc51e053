/*
 * Checks at intervals whether a job's API port on its submit host still accepts connections, and
 * asks for the job's completion when it does not. Each tick of a timer queues a check in the
 * shared HeartbeatChecks, whose few threads call back attempt, so a slow connection does not hold
 * up the timer. A failed check is repeated up to a total of three attempts. The queue holds bare
 * pointers, so a timer must leave it through forget before it is destroyed.
 */
#include "schedd/HeartbeatTimer.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <vector>

#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Connection.h"
#include "runtime/sync/Thread.h"
#include "schedd/ScheddJob.h"
#include "schedd/TimeText.h"

namespace {
constexpr int kCheckers = 4;
// Delay after a failed attempt, indexed by its number: 1000 ms after the first, 2000 ms after the
// second. Attempts count from 1, so slot 0 only fills the place, and the third failure is final.
constexpr long kRetryMs[] = {0, 1000, 2000};

}  // namespace

// The checks waiting to be made, each due at a time; a few threads make
// them in due order.
class HeartbeatChecks {
  public:
    using Clock = std::chrono::steady_clock;
    static HeartbeatChecks &instance() {
        // Never deleted: the checking threads loop for as long as the process lives and keep using
        // the object.
        static HeartbeatChecks *checks = new HeartbeatChecks;
        return *checks;
    }

    // False when the timer's last check has not ended yet.
    bool add(HeartbeatTimer *timer) {
        std::lock_guard<std::mutex> hold(lock_);
        // A timer thus has at most one check, waiting or running, so ticks cannot pile up behind a
        // host that answers slowly.
        if (busy(timer)) return false;
        startThreadsLocked();
        due_.push_back({Clock::now(), timer, 1});
        changed_.notify_one();
        return true;
    }

    // The timer's checks are dropped, or waited for while one runs.
    void forget(HeartbeatTimer *timer) {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return std::find(running_.begin(), running_.end(), timer) ==
                                         running_.end(); });
        // After the wait: an attempt that just ended may have queued its
        // retry.
        due_.erase(std::remove_if(due_.begin(), due_.end(),
                                  [timer](const Check &c) { return c.timer == timer; }),
                   due_.end());
    }

  private:
    struct Check {
        Clock::time_point when;
        HeartbeatTimer *timer;
        int attempt;
    };

    bool busy(HeartbeatTimer *timer) const {
        for (const Check &c : due_)
            if (c.timer == timer) return true;
        return std::find(running_.begin(), running_.end(), timer) != running_.end();
    }

    void startThreadsLocked() {
        // threads_ counts only the threads that started, so a later add tries again for the
        // missing ones: if the third fails, threads_ stays 2 and the next add resumes there.
        for (; threads_ < kCheckers; ++threads_) {
            int rc = Thread::start(body, this, "HeartbeatTimer checks");
            if (rc < 0) {
                if (rc != Thread::kRefused)
                    dprintfx(D::ALWAYS, "HEARTBEAT: Cannot start a checking thread: %s.\n",
                             Thread::errorText(rc).c_str());
                break;
            }
        }
    }

    static void body(void *self) { static_cast<HeartbeatChecks *>(self)->run(); }

    void run() {
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            auto next = std::min_element(due_.begin(), due_.end(),
                                         [](const Check &a, const Check &b) { return a.when < b.when; });
            if (next == due_.end()) {
                changed_.wait(hold);
                continue;
            }
            if (next->when > Clock::now()) {
                changed_.wait_until(hold, next->when);
                continue;
            }
            // The check moves from due_ to running_ under one hold of the lock, so busy and forget
            // cannot find the timer in neither.
            Check check = *next;
            due_.erase(next);
            running_.push_back(check.timer);
            hold.unlock();
            const bool answered = check.timer->attempt(check.attempt);
            hold.lock();
            running_.erase(std::find(running_.begin(), running_.end(), check.timer));
            if (!answered && check.attempt < 3)
                due_.push_back({Clock::now() + std::chrono::milliseconds(kRetryMs[check.attempt]),
                                check.timer, check.attempt + 1});
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Check> due_;
    std::vector<HeartbeatTimer *> running_;
    int threads_ = 0;
};

HeartbeatTimer::HeartbeatTimer(ScheddJob *job, Completion complete)
    : complete_(std::move(complete)) {
    // On an early return jobId_ stays empty, which do_action takes as the sign that there is
    // nothing to watch.
    if (!job) {
        dprintfx(D::ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will "
                            "not take place.\n");
        return;
    }
    LmJob *j = job->job();
    if (!j) {
        dprintfx(D::ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating "
                            "will not take place.\n");
        return;
    }
    jobId_ = j->id();
    submitTime_ = j->submitTime();
    port_ = j->apiPort();
    host_ = j->submitHost();
    ZqMachine *machine = Machine::get_machine(host_);
    machineKnown_ = machine != nullptr;
    if (!machineKnown_)
        dprintfx(D::ALWAYS,
                 "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take "
                 "place for job %s.\n",
                 host_.c_str(), jobId_.c_str());
}

HeartbeatTimer::~HeartbeatTimer() {
    // The order matters: a tick arriving after forget would queue a pointer to the destroyed
    // timer.
    stop();
    HeartbeatChecks::instance().forget(this);
}

// Milliseconds to use from that tick on, or 0 to keep the present interval. From tick 15 the next
// 15 ticks come every 2 minutes (half an hour), from tick 30 the next 12 every 5 minutes (an
// hour), and from tick 42 on every 10 minutes.
int HeartbeatTimer::intervalAt(int ticks) {
    switch (ticks) {
        case 15: return 120000;
        case 30: return 300000;
        case 42: return 600000;
        default: return 0;
    }
}

int HeartbeatTimer::ticks() const {
    std::lock_guard<std::mutex> hold(lock_);
    return tickCount_;
}

// Opening the connection is the whole test: nothing is sent or read. A port of 0 or less counts as
// no answer.
bool HeartbeatTimer::listening(const string &host, int port) {
    if (port <= 0) return false;
    int error = 0;
    auto c = Connection::open(host.c_str(), port, SOCK_STREAM, &error);
    return c != nullptr;
}

void HeartbeatTimer::do_action() {
    if (interval() == 0) return;
    if (jobId_.empty()) {
        update_interval(3600000);
        return;
    }
    if (!machineKnown_) return;
    // The answer is not needed: a tick counts towards the longer intervals even when the last
    // check is still under way.
    HeartbeatChecks::instance().add(this);
    int ticks = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        ticks = ++tickCount_;
    }
    const int next = intervalAt(ticks);
    if (next == 0) return;
    static const char *const texts[] = {
        "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n",
        "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n",
        "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n"};
    dprintfx(0x20000, "%s", texts[next == 120000 ? 0 : next == 300000 ? 1 : 2]);
    update_interval(next);
}

// Runs on a checking thread and does not sleep itself: after a false answer to attempt 1 or 2,
// HeartbeatChecks queues the retry. After the third it asks for the completion, and its false
// answer leads to no further attempt.
bool HeartbeatTimer::attempt(int number) {
    if (listening(host_, port_)) return true;
    if (number < 3) {
        dprintfx(D::ALWAYS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", programName(),
                 static_cast<int>(kRetryMs[number] / 1000));
        return false;
    }
    dprintfx(D::ALWAYS,
             "HEARTBEAT: API Process not responding. Job %s submission time %s is being "
             "removed.\n",
             jobId_.c_str(), NLS_Time_r(submitTime_).c_str());
    forceComplete();
    return false;
}

namespace {
struct ForceCompletion {
    string jobId;
    int64_t submitTime;
    HeartbeatTimer::Completion complete;
};
}  // namespace

void HeartbeatTimer::forceComplete() {
    // The copied values let the completion go on after the timer is destroyed. It gets a thread of
    // its own because destroying the timer from a checking thread would make forget wait for the
    // very attempt it runs in.
    auto *work = new ForceCompletion{jobId_, submitTime_, complete_};
    int rc = Thread::start(forceCompleteThread, work, "HeartbeatTimer::forceCompleteThread");
    if (rc >= 0) {
        dprintfx(D::JOBFLOW, "HEARTBEAT: Thread TI-%d successfully started to force completion "
                             "of job %s.\n",
                 rc, jobId_.c_str());
        return;
    }
    if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 "static int Thread::start(ThreadAttrs&, void (*)(void*), void*, int, char*)",
                 Thread::active_thread_count(), Thread::errorText(rc).c_str());
    dprintfx(D::ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n",
             jobId_.c_str(), rc);
    // No thread took the work over, so it is freed here; otherwise forceCompleteThread frees it.
    delete work;
}

void HeartbeatTimer::forceCompleteThread(void *arg) {
    auto *work = static_cast<ForceCompletion *>(arg);
    if (work->complete) work->complete(work->jobId, work->submitTime);
    delete work;
}
