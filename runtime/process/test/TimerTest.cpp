// One-shot timers on the timer manager's thread, and interval timers.
// Waits are bounded; no assertion depends on how long anything took.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
class CountingEvent : public SynchronizationEvent {
  public:
    void post_ready() override {
        ++fired;
        if (onFire) onFire();
        posted.do_post(fired);
    }
    std::atomic<int> fired{0};
    std::function<void()> onFire;
    Event posted;
};

TEST(Timer, FiresOnceAfterEnableAndNotAfterCancel) {
    Timer t;
    EXPECT_EQ(t.status(), Timer::kUnused);
    CountingEvent e;
    EXPECT_EQ(t.enable(10, &e), 1);
    ASSERT_TRUE(e.posted.timedWait(10000, nullptr));
    EXPECT_EQ(e.fired.load(), 1);
    EXPECT_EQ(t.status(), Timer::kFired);

    Timer cancelled;
    CountingEvent never;
    cancelled.enable(60000, &never);
    cancelled.cancel();
    EXPECT_EQ(cancelled.status(), Timer::kUnused);
    EXPECT_EQ(cancelled.get_remaining_time(), 0);
    EXPECT_EQ(never.fired.load(), 0);
}

TEST(Timer, SuspendKeepsTheTimeLeftAndResumeArmsItAgain) {
    Timer t;
    CountingEvent e;
    t.enable(600000, &e);
    EXPECT_EQ(t.suspend(), Timer::kSuspended);
    long left = t.get_remaining_time();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 600000);
    EXPECT_EQ(t.suspend(), Timer::kSuspended);  // suspending twice changes nothing
    EXPECT_EQ(t.resume(), Timer::kArmed);
    EXPECT_LE(t.get_remaining_time(), left);
    t.adjust(-600000);  // due now
    ASSERT_TRUE(e.posted.timedWait(10000, nullptr));
    EXPECT_EQ(t.resume(), Timer::kFired);  // only a suspended timer resumes
}

TEST(Timer, AnEventMayArmItsOwnTimerAgain) {
    Timer t;
    CountingEvent e;
    e.onFire = [&] {
        if (e.fired < 3) t.enable(1, &e);
    };
    t.enable(1, &e);
    for (int i = 0; i < 1000 && e.fired < 3; ++i) usleep(10000);
    EXPECT_EQ(e.fired.load(), 3);
}

TEST(Timer, TimersFireInDeadlineOrder) {
    std::vector<int> order;
    std::mutex m;
    struct Tagged : SynchronizationEvent {
        int tag;
        std::vector<int> *order;
        std::mutex *m;
        Event done;
        void post_ready() override {
            std::lock_guard<std::mutex> g(*m);
            order->push_back(tag);
            done.do_post(0);
        }
    };
    Tagged a, b, c;
    for (auto [e, tag] : {std::pair{&a, 3}, {&b, 1}, {&c, 2}})
        e->tag = tag, e->order = &order, e->m = &m;
    Timer ta, tb, tc;
    ta.enable(300, &a);
    tb.enable(100, &b);
    tc.enable(200, &c);
    for (Tagged *e : {&a, &b, &c}) ASSERT_TRUE(e->done.timedWait(10000, nullptr));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

class CountingInterval : public IntervalTimer {
  public:
    explicit CountingInterval(int lockNeeded = 0) : IntervalTimer(lockNeeded) {}
    ~CountingInterval() override { stop(); }
    void do_action() override {
        ++runs;
        if (Thread::holdsControl()) ++underControl;
        ran.do_post(runs);
    }
    std::atomic<int> runs{0};
    std::atomic<int> underControl{0};
    Event ran;
};

TEST(IntervalTimer, RunsPeriodicallyUntilStoppedAndWakeupRunsAtOnce) {
    CountingInterval t(1);
    EXPECT_EQ(t.update_interval(5), 0);
    for (int i = 0; i < 1000 && t.runs < 3; ++i) usleep(10000);
    EXPECT_GE(t.runs.load(), 3);
    EXPECT_EQ(t.underControl.load(), t.runs.load());
    EXPECT_EQ(t.update_interval(0), 5);
    t.wait_till_inactive();
    int stopped = t.runs;
    usleep(50000);
    EXPECT_EQ(t.runs.load(), stopped);

    CountingInterval slow;
    slow.update_interval(3600000);
    slow.wakeup();
    ASSERT_TRUE(slow.ran.timedWait(10000, nullptr));
    EXPECT_EQ(slow.runs.load(), 1);
    EXPECT_EQ(slow.underControl.load(), 0);
}
}  // namespace
