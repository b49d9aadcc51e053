// One-shot timers and interval timers, all on the timer manager's one
// thread. Waits are bounded; no assertion depends on how long anything took.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
// Tests one-shot and interval timers by having the timer thread report back to the test thread. A
// Timer calls post_ready on the event given to enable, while an IntervalTimer calls its subclass's
// do_action after each period until the interval is set to 0. Both kinds of callback note what
// happened and then post an Event, on which the test waits with a limit. Since one thread runs all
// the callbacks, a callback that blocks holds up the others, and a timer of 0 ms can mark the
// point where earlier expiries are done. Long periods such as an hour keep a timer armed but
// quiet, so that a run can only come from wakeup.
class CountingEvent : public SynchronizationEvent {
  public:
    void post_ready() override {
        // The count goes up first so that onFire sees the number of this firing, and the post
        // comes last so that a waiter finds the effects of both in place.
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
    // Read straight after the event's post, so the timer has to be marked kFired before its event
    // runs, not once the event has returned.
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
    // Resuming arms the timer with the time that was left, not with the full 600000 ms again.
    EXPECT_LE(t.get_remaining_time(), left);
    // At most 600000 ms remain, so taking off 600000 puts the deadline at or before the present
    // and the timer fires without the ten-minute wait.
    t.adjust(-600000);  // due now
    ASSERT_TRUE(e.posted.timedWait(10000, nullptr));
    EXPECT_EQ(t.resume(), Timer::kFired);  // only a suspended timer resumes
}

TEST(Timer, AnEventMayArmItsOwnTimerAgain) {
    Timer t;
    CountingEvent e;
    e.onFire = [&] {
        // Firings 1 and 2 arm the timer again and firing 3 does not, so the count ends at 3.
        if (e.fired < 3) t.enable(1, &e);
    };
    t.enable(1, &e);
    // Polls the count, for up to 1000 rounds of 10 ms, because the posted event is already set by
    // the first firing and would end a wait too early.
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
    // The tags give the expected place by deadline: b at 100 ms is 1, c at 200 is 2, a at 300 is
    // 3. The timers are enabled in the order a, b, c, so firing in order of enabling would give 3,
    // 1, 2 and fail.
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
    // The stop has to be here and not left to the base class: once this destructor has finished,
    // the do_action override and the members it uses are gone.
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
    // update_interval returns the interval it replaces: 0 for the new timer above, 5 here. Setting
    // 0 prevents further periods but an action may still be running, so the count is read only
    // after wait_till_inactive.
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

int threadsOfThisProcess() {
    // Linux lists one entry per thread in this directory. A failure to open it gives -1, which the
    // caller's check for a positive count catches.
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// An interval timer whose action is given by the test.
class ActionTimer : public IntervalTimer {
  public:
    explicit ActionTimer(std::function<void(ActionTimer &)> action) : action_(std::move(action)) {}
    ~ActionTimer() override { stop(); }
    int runs = 0;  // written by the action only

  protected:
    void do_action() override {
        ++runs;
        // Nothing after this call may touch the timer, because an action is allowed to delete it.
        action_(*this);
    }

  private:
    std::function<void(ActionTimer &)> action_;
};

// Posted by a one-shot timer: every expiry due before it has run.
void waitForTheTimerThread() {
    Timer t;
    Event e;
    t.enable(0, &e);
    // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
    // goes on.
    ASSERT_TRUE(e.timedWait(20000, nullptr));
}

TEST(IntervalTimer, TenThousandTimersShareOneThread) {
    constexpr int kTimers = 10000;
    // The timer thread may already exist from an earlier test, so the later differences can be 0
    // as well as 1.
    const int before = threadsOfThisProcess();
    ASSERT_GT(before, 0);
    std::atomic<int> ran{0};
    std::atomic<int> otherThreads{0};
    pthread_t first{};
    std::atomic<bool> haveFirst{false};
    Event allRan;
    std::vector<std::unique_ptr<ActionTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<ActionTimer>([&](ActionTimer &self) {
            bool expected = false;
            // The first action to run wins the exchange and records its thread; the later ones
            // compare themselves with it.
            if (haveFirst.compare_exchange_strong(expected, true))
                first = pthread_self();
            else if (!pthread_equal(first, pthread_self()))
                ++otherThreads;
            // Stopping from inside the action keeps each timer to one run, so the count reaches
            // kTimers exactly when the last timer has run.
            self.update_interval(0);
            if (++ran == kTimers) allRan.do_post(0);
        }));
        timers.back()->update_interval(3600000);
    }
    // Armed and waiting: at most the one timer thread was added.
    EXPECT_LE(threadsOfThisProcess() - before, 1);
    for (auto &t : timers) t->wakeup();
    ASSERT_TRUE(allRan.timedWait(120000, nullptr));
    EXPECT_EQ(otherThreads.load(), 0);
    EXPECT_LE(threadsOfThisProcess() - before, 1);
    for (auto &t : timers) EXPECT_EQ(t->runs, 1);
}

TEST(IntervalTimer, PeriodsOrderTheActionsAndAnActionRearmsItsOwnTimer) {
    std::mutex m;
    std::vector<int> order;
    Event done;
    auto once = [&](int tag) {
        // The tag is captured by value because the parameter is gone by the time the timer runs
        // this closure; the mutex, the vector and the event outlive it and are taken by reference.
        return [&, tag](ActionTimer &self) {
            self.update_interval(0);
            std::lock_guard<std::mutex> g(m);
            order.push_back(tag);
            if (order.size() == 3) done.do_post(0);
        };
    };
    ActionTimer a(once(3)), b(once(1)), c(once(2));
    a.update_interval(300);
    b.update_interval(100);
    c.update_interval(200);
    ASSERT_TRUE(done.timedWait(20000, nullptr));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

    // Three periods, then the action stops its timer: never a fourth run.
    Event stopped;
    ActionTimer thrice([&](ActionTimer &self) {
        if (self.runs == 3) {
            EXPECT_EQ(self.update_interval(0), 5);
            stopped.do_post(0);
        }
    });
    thrice.update_interval(5);
    ASSERT_TRUE(stopped.timedWait(20000, nullptr));
    thrice.wait_till_inactive();
    // A fourth expiry that was already due would run before this returns, so the count of 3 is
    // final.
    waitForTheTimerThread();
    EXPECT_EQ(thrice.runs, 3);
    EXPECT_EQ(thrice.interval(), 0);

    // Woken from its own action, with a period of an hour set there: it runs
    // again at once, once.
    Event again;
    ActionTimer woken([&](ActionTimer &self) {
        // Run 1 sets the hour and wakes its own timer, and run 2 posts its number, 2. The wakeup
        // does not change the period, which still reads 3600000 afterwards.
        if (self.runs == 1) {
            self.update_interval(3600000);
            self.wakeup();
        } else {
            again.do_post(self.runs);
        }
    });
    woken.update_interval(3600000);
    woken.wakeup();
    int runs = 0;
    ASSERT_TRUE(again.timedWait(20000, &runs));
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(woken.interval(), 3600000);
    woken.stop();

    // A stopped timer is not woken.
    ActionTimer idle([](ActionTimer &) {});
    // The interval was never set, so there is nothing to bring forward.
    idle.wakeup();
    waitForTheTimerThread();
    EXPECT_EQ(idle.runs, 0);
}

TEST(IntervalTimer, DestroyingATimerWaitsForItsRunningAction) {
    // Interval and one-shot: the destroying thread returns only after the
    // action has ended.
    for (bool interval : {true, false}) {
        Event started, gate;
        std::atomic<bool> actionEnded{false}, destroyedBeforeEnd{false};
        auto action = [&] {
            started.do_post(0);
            // Holds the action open until the test posts the gate, so the destroyer thread meets a
            // timer whose action is certainly running.
            gate.wait();
            actionEnded = true;
        };
        std::unique_ptr<ActionTimer> periodic;
        std::unique_ptr<Timer> oneShot;
        struct Fn : SynchronizationEvent {
            std::function<void()> fn;
            void post_ready() override { fn(); }
        } event;
        event.fn = action;
        if (interval) {
            periodic = std::make_unique<ActionTimer>([&](ActionTimer &) { action(); });
            periodic->update_interval(1);
        } else {
            oneShot = std::make_unique<Timer>();
            oneShot->enable(1, &event);
        }
        ASSERT_TRUE(started.timedWait(20000, nullptr));
        std::thread destroyer([&] {
            // Only one of the two pointers is set in each round; resetting the empty one does
            // nothing.
            periodic.reset();
            oneShot.reset();
            if (!actionEnded) destroyedBeforeEnd = true;
        });
        // Gives a destroyer that does not wait the time to come back early.
        usleep(100000);
        gate.do_post(0);
        destroyer.join();
        EXPECT_FALSE(destroyedBeforeEnd.load()) << (interval ? "interval" : "one-shot");
    }
}

TEST(IntervalTimer, ATimerMayBeDestroyedFromItsOwnActionOrAnothers) {
    Event sawSelf, sawOther, sawOneShot;
    // Destroys itself from its own action, after stopping itself there.
    auto *self = new ActionTimer([&](ActionTimer &t) {
        Event *seen = &sawSelf;  // the closure goes with the timer
        // Called on the timer thread from the action itself, so it must return without waiting for
        // that action to end, or the thread would wait for itself.
        t.stop();
        delete &t;
        seen->do_post(0);
    });
    // Destroyed by the next one's action, as is a one-shot timer; neither
    // ever runs.
    auto *victim = new ActionTimer([](ActionTimer &) { ADD_FAILURE() << "destroyed timer ran"; });
    auto *victimTimer = new Timer;
    struct Never : SynchronizationEvent {
        void post_ready() override { ADD_FAILURE() << "destroyed one-shot timer fired"; }
    } never;
    auto *stopped = new ActionTimer([](ActionTimer &) { ADD_FAILURE() << "stopped timer ran"; });
    ActionTimer killer([&](ActionTimer &t) {
        // Keeps this action to a single run: a second one would delete both victims again.
        t.update_interval(0);
        stopped->stop();  // not running: returns at once
        delete victim;
        delete victimTimer;
        sawOther.do_post(0);
    });
    // A one-shot timer whose event frees it.
    struct FreesItsTimer : SynchronizationEvent {
        Timer *timer = nullptr;
        Event *seen = nullptr;
        void post_ready() override {
            // The event belongs to the test and not to the timer, so its members can still be used
            // after the timer is freed.
            delete timer;
            seen->do_post(0);
        }
    } frees;
    frees.timer = new Timer;
    frees.seen = &sawOneShot;

    // The victims are armed before the killer, so its action at 20 ms finds them waiting with
    // almost the whole hour to go.
    victim->update_interval(3600000);
    victimTimer->enable(3600000, &never);
    stopped->update_interval(3600000);
    killer.update_interval(20);
    self->update_interval(10);
    frees.timer->enable(10, &frees);
    for (Event *e : {&sawSelf, &sawOther, &sawOneShot}) ASSERT_TRUE(e->timedWait(20000, nullptr));
    delete stopped;
    // The thread goes on firing.
    waitForTheTimerThread();
}
}  // namespace
