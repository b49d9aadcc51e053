// The stores of a status report under a StatusStoreScope, on a real job
// queue: written at once, waited for together when the scope ends, and
// what must follow them held until then; a scope that hands over leaves
// the wait and its actions to the durability waiter's thread.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/store/JobQueue.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/test/ScheddTestSupport.h"

namespace {
using schedd_test::makeJob;

struct Queue {
    std::string dir = schedd_test::scratchDir("tarvex-store-scope");
    JobQueue queue{(dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600, [](const char *) {},
                   JobQueue::JOB_QUEUE};
    ~Queue() { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
};

Step *firstStep(LmJob *job) {
    JobStep::Cursor cursor = nullptr;
    return job->getFirstJobStep(cursor);
}

TEST(StatusStoreScope, StoresAreSyncedOnceAtTheEndAndWhatFollowsThemWaitsForThat) {
    schedd_test::installModel();
    Queue q;
    LmJob *job = makeJob("scope", 1, {Step::STATE_IDLE});
    ASSERT_EQ(q.queue.store(*job, 0), 0);
    Step *step = firstStep(job);
    std::vector<std::string> order;

    // No scope: nothing to write with, and an action runs at once.
    EXPECT_EQ(StatusStoreScope::pendingSlot(&q.queue), nullptr);
    StatusStoreScope::afterDurable([&] { order.push_back("unscoped"); });
    EXPECT_EQ(order, std::vector<std::string>{"unscoped"});

    const uint64_t syncsBefore = q.queue.syncCount();
    uint64_t syncsAtReport = 0;
    {
        StatusStoreScope scope(&q.queue);
        // Another queue's stores are not the scope's.
        Queue other;
        EXPECT_EQ(StatusStoreScope::pendingSlot(&other.queue), nullptr);
        // Before any store, nothing waits.
        StatusStoreScope::afterDurable([&] { order.push_back("before the stores"); });
        for (int state : {Step::STATE_PENDING, Step::STATE_STARTING, Step::STATE_RUNNING}) {
            step->state(state);
            JobQueue::Pending *slot = StatusStoreScope::pendingSlot(&q.queue);
            ASSERT_NE(slot, nullptr);
            ASSERT_EQ(q.queue.update(*step, slot), 0);
            StatusStoreScope::written(&q.queue, *slot);
        }
        StatusStoreScope::afterDurable([&] {
            syncsAtReport = q.queue.syncCount();
            order.push_back("report");
        });
        EXPECT_EQ(q.queue.syncCount(), syncsBefore);
        EXPECT_EQ(order.back(), "before the stores");
    }
    EXPECT_EQ(order.back(), "report");
    EXPECT_EQ(syncsAtReport, syncsBefore + 1);

    // What the scope stored is what the queue holds.
    UiList<Job> stored;
    ASSERT_EQ(q.queue.scan_all(stored), 1);
    Job *back = stored.delete_first();
    ASSERT_NE(back, nullptr);
    JobStep::Cursor cursor = nullptr;
    EXPECT_EQ(back->getFirstJobStep(cursor)->state(), Step::STATE_RUNNING);
    back->deallocate();
    job->rel_ref("test");
}

// A gate the waiter's first action waits at, so that the test sees the
// scopes end while their actions are still to run.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void pass() {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [this] { return open; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> hold(m);
            open = true;
        }
        cv.notify_all();
    }
};

TEST(StatusStoreScope, AHandedOverScopeRunsItsActionsOnTheWaiterAfterItsStoresAreDurableInOrder) {
    schedd_test::installModel();
    Queue q;
    LmJob *job = makeJob("handover", 1, {Step::STATE_IDLE});
    ASSERT_EQ(q.queue.store(*job, 0), 0);
    Step *step = firstStep(job);
    const std::thread::id self = std::this_thread::get_id();
    Gate gate;
    std::mutex seenLock;
    struct Seen {
        std::string what;
        std::thread::id thread;
        uint64_t syncs;
    };
    std::vector<Seen> seen;
    auto note = [&](const std::string &what) {
        return [&, what] {
            std::lock_guard<std::mutex> hold(seenLock);
            seen.push_back({what, std::this_thread::get_id(), q.queue.syncCount()});
        };
    };
    auto seenNow = [&] {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen.size();
    };

    const uint64_t syncsBefore = q.queue.syncCount();
    // Two reports one after the other, as a connection's thread takes them.
    for (int report : {1, 2}) {
        StatusStoreScope scope(&q.queue, StatusStoreScope::End::HandOver);
        // (Run on this thread, it would wait for nothing: the checks below fail.)
        if (report == 1)
            StatusStoreScope::afterDurable([&] {
                if (std::this_thread::get_id() != self) gate.pass();
            });
        // Held even before a store: it must not pass the earlier report's.
        StatusStoreScope::afterDurable(note("before the stores " + std::to_string(report)));
        step->state(report == 1 ? Step::STATE_STARTING : Step::STATE_RUNNING);
        JobQueue::Pending *slot = StatusStoreScope::pendingSlot(&q.queue);
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(q.queue.update(*step, slot), 0);
        StatusStoreScope::written(&q.queue, *slot);
        StatusStoreScope::afterDurable(note("report " + std::to_string(report)));
    }
    // Both scopes ended while the first one's actions wait at the gate.
    EXPECT_EQ(seenNow(), 0u);
    gate.release();
    StatusStoreScope::drainHandedOver();

    ASSERT_EQ(seen.size(), 4u);
    const char *order[] = {"before the stores 1", "report 1", "before the stores 2", "report 2"};
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].what, order[i]);
        EXPECT_NE(seen[i].thread, self) << seen[i].what;
        EXPECT_EQ(seen[i].thread, seen[0].thread) << seen[i].what;
        EXPECT_GT(seen[i].syncs, syncsBefore) << seen[i].what;
    }

    UiList<Job> stored;
    ASSERT_EQ(q.queue.scan_all(stored), 1);
    Job *back = stored.delete_first();
    ASSERT_NE(back, nullptr);
    JobStep::Cursor cursor = nullptr;
    EXPECT_EQ(back->getFirstJobStep(cursor)->state(), Step::STATE_RUNNING);
    back->deallocate();
    job->rel_ref("test");
}
}  // namespace
