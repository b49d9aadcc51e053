// Entries are processed once each, earliest timestamp first, on the
// timer thread; a removed entry never is.
#include <gtest/gtest.h>

#include <pthread.h>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/process/TimeDelayQueue.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

namespace {
struct Log {
    std::mutex lock;
    std::vector<int> order;
};

class Entry : public TimeDelayEntry {
  public:
    Entry(Log &log, int tag, time_t when) : log_(log), tag_(tag), when_(when) {}
    time_t get_timestamp() const override { return when_; }
    void process() override {
        if (before) before();
        {
            std::lock_guard<std::mutex> g(log_.lock);
            log_.order.push_back(tag_);
        }
        done.do_post(tag_);
    }
    std::function<void()> before;
    Event done;

  private:
    Log &log_;
    int tag_;
    time_t when_;
};

TEST(TimeDelayQueue, ProcessesDueEntriesEarliestFirstAndNotRemovedOnes) {
    Log log;
    time_t now = time(nullptr);
    Entry blocker(log, 0, now - 10);
    Event started, gate;
    blocker.before = [&] {
        started.do_post(0);
        gate.wait();
    };
    Entry late(log, 3, now - 1), early(log, 1, now - 3), middle(log, 2, now - 2);
    Entry removed(log, 9, now + 3600);
    {
        TimeDelayQueue q;
        ASSERT_EQ(q.enqueue(&blocker), 1);
        ASSERT_TRUE(started.timedWait(10000, nullptr));
        // Queued while the thread is busy, so their order is the queue's.
        for (Entry *e : {&late, &removed, &early, &middle}) ASSERT_EQ(q.enqueue(e), 1);
        EXPECT_EQ(q.dequeue(&removed), 1);
        EXPECT_EQ(q.dequeue(&removed), 0);
        gate.do_post(0);
        for (Entry *e : {&late, &early, &middle}) ASSERT_TRUE(e->done.timedWait(10000, nullptr));
        EXPECT_EQ(q.size(), 0);
    }
    EXPECT_EQ(log.order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_FALSE(removed.done.posted());
}

TEST(TimeDelayQueue, AnEntryWaitsForItsTimeAndTheQueueEndsWithItStillWaiting) {
    Log log;
    Entry future(log, 1, time(nullptr) + 3600);
    {
        TimeDelayQueue q;
        ASSERT_EQ(q.enqueue(&future), 1);
        EXPECT_EQ(q.size(), 1);
    }  // the destructor does not wait for the hour
    EXPECT_FALSE(future.done.posted());
}

// The process's timers and its delay queues share one thread; an entry may
// end its own queue.
TEST(TimeDelayQueue, EntriesRunOnTheTimerThreadAndMayDestroyTheirQueue) {
    pthread_t timerThread{};
    struct Probe : SynchronizationEvent {
        pthread_t *where;
        Event done;
        void post_ready() override {
            *where = pthread_self();
            done.do_post(0);
        }
    } probe;
    probe.where = &timerThread;
    Timer t;
    t.enable(0, &probe);
    ASSERT_TRUE(probe.done.timedWait(10000, nullptr));

    // The timer thread is held up while both entries are queued.
    struct Gate : SynchronizationEvent {
        Event started, open;
        void post_ready() override {
            started.do_post(0);
            open.wait();
        }
    } gate;
    Timer holder;
    holder.enable(0, &gate);
    ASSERT_TRUE(gate.started.timedWait(10000, nullptr));

    Log log;
    auto *q = new TimeDelayQueue;
    pthread_t entryThread{};
    Entry ender(log, 1, time(nullptr) - 1), next(log, 2, time(nullptr) - 1);
    ender.before = [&] {
        entryThread = pthread_self();
        delete q;  // next is never processed
    };
    ASSERT_EQ(q->enqueue(&ender), 1);
    ASSERT_EQ(q->enqueue(&next), 1);
    gate.open.do_post(0);
    ASSERT_TRUE(ender.done.timedWait(10000, nullptr));
    EXPECT_TRUE(pthread_equal(entryThread, timerThread));
    // The thread goes on: a later timer still fires.
    probe.done.reset();
    t.enable(0, &probe);
    ASSERT_TRUE(probe.done.timedWait(10000, nullptr));
    EXPECT_FALSE(next.done.posted());
}
}  // namespace
