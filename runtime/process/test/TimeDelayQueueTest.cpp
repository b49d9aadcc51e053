// Entries are processed once each, earliest timestamp first; a removed
// entry never is.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/process/TimeDelayQueue.h"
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
}  // namespace
