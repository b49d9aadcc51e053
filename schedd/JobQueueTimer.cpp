/*
 * Compresses queue files with too little live data and adapts the time to the next look. A tick
 * starts examine on its own thread; examine measures the queues, and plan, which touches no shared
 * state, decides from the numbers. lock_ guards the queue list and both flags: halt sets halted_,
 * then waits until examineBody has cleared examining_.
 */
#include "schedd/JobQueueTimer.h"

#include <algorithm>
#include <climits>

#include "runtime/base/Log.h"
#include "runtime/store/JobQueue.h"
#include "runtime/sync/Thread.h"

namespace {
constexpr const char *kLabel = "virtual void JobQueueTimer::IntervalAction()";

int clampThreshold(int t) { return std::min(90, std::max(10, t)); }
}  // namespace

JobQueueTimer::JobQueueTimer(int threshold) : threshold_(clampThreshold(threshold)) {}

JobQueueTimer::~JobQueueTimer() { halt(); }

void JobQueueTimer::halt() {
    // The examination may set the interval: it ends before the timer stops.
    {
        std::unique_lock<std::mutex> hold(lock_);
        halted_ = true;
        examined_.wait(hold, [this] { return !examining_; });
    }
    stop();
}

void JobQueueTimer::setThreshold(int threshold) { threshold_ = clampThreshold(threshold); }

void JobQueueTimer::setQueues(std::vector<JobQueue *> queues) {
    std::lock_guard<std::mutex> hold(lock_);
    queues_ = std::move(queues);
}

JobQueueTimer::Plan JobQueueTimer::plan(int threshold, int interval,
                                        const std::vector<Measure> &measures) {
    Plan p{std::vector<bool>(measures.size(), false), interval};
    size_t quiet = 0;
    for (size_t i = 0; i < measures.size(); ++i) {
        const int efficiency = measures[i].efficiency, empty = 100 - efficiency;
        // With threshold 50, a file over 20000 bytes is compressed above 50 percent dead space;
        // below 25 percent live data the interval shrinks by a third too. Working from interval,
        // not p.interval, lets several bad files shorten it only once: 4800000 gives 3200000,
        // raised to kShortest.
        if (empty > threshold && measures[i].fileSize > kCompressAbove) {
            p.compress[i] = true;
            if (efficiency < (100 - threshold) / 2)
                p.interval = std::max(kShortest, static_cast<int>(2.0 * interval / 3.0));
        } else if (empty < threshold / 2) {
            ++quiet;
        }
    }
    // One queue between the two limits, or wasteful but small, prevents the growth. Otherwise
    // 3600000 becomes 5400000, and kGrowLimit keeps the product within int. An empty list counts
    // as quiet.
    if (quiet == measures.size())
        p.interval = interval > kGrowLimit ? INT_MAX : static_cast<int>(interval * 0.5 * 3.0);
    return p;
}

void JobQueueTimer::examine() {
    std::vector<JobQueue *> queues;
    {
        std::lock_guard<std::mutex> hold(lock_);
        queues = queues_;
    }
    const int current = interval();
    std::vector<Measure> measures;
    for (JobQueue *q : queues) {
        Measure m{q->efficiency(), q->fileSize()};
        dprintfx(D::JOBQUEUE,
                 "%s: Considering %s for compression. Data size %lld, File size %lld, Efficiency "
                 "%d, Empty %d, Threshhold %d.\n",
                 kLabel, q->path().c_str(), q->dataSize(), m.fileSize, m.efficiency,
                 100 - m.efficiency, threshold_);
        measures.push_back(m);
    }
    const Plan p = plan(threshold_, current, measures);
    for (size_t i = 0; i < queues.size(); ++i) {
        if (!p.compress[i]) continue;
        dprintfx(D::JOBQUEUE,
                 "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n",
                 kLabel, measures[i].efficiency, 100 - threshold_);
        queues[i]->compress();
        dprintfx(D::JOBQUEUE, "%s: JobQueue changed from %lld bytes to %lld\n", kLabel,
                 measures[i].fileSize, queues[i]->fileSize());
    }
    // An interval of 0 stays, though plan would raise it to kShortest for a badly fragmented
    // queue.
    if (p.interval != current && current != 0) {
        dprintfx(D::JOBQUEUE, "%s: JobQueue compression interval being changed from %d to %d\n",
                 kLabel, current, p.interval);
        update_interval(p.interval);
    }
    dprintfx(D::JOBQUEUE, "%s: Queues will be re-examined in %d seconds.\n", kLabel,
             interval() / 1000);
}

// A compression rewrites and syncs whole files: it runs on a thread of its
// own, so that the process's other timers are not held up. A tick that
// finds the last examination still running leaves it be.
void JobQueueTimer::do_action() {
    std::lock_guard<std::mutex> hold(lock_);
    if (examining_ || halted_) return;
    // examining_ is set under the lock that examineBody needs to clear it, so an examination that
    // ends at once cannot be marked as running afterwards. After a failed start the next tick
    // tries again.
    int rc = Thread::start(examineBody, this, "JobQueueTimer examination");
    if (rc >= 0)
        examining_ = true;
    else if (rc != Thread::kRefused)
        dprintfx(D::ALWAYS, "%s: Unable to start the queue examination: %s.\n", kLabel,
                 Thread::errorText(rc).c_str());
}

void JobQueueTimer::examineBody(void *self) {
    auto *timer = static_cast<JobQueueTimer *>(self);
    timer->examine();
    // Notifying under the lock keeps halt from returning, and the timer from being destroyed,
    // while examined_ is in use.
    std::lock_guard<std::mutex> hold(timer->lock_);
    timer->examining_ = false;
    timer->examined_.notify_all();
}
