// The stores of a status report under a StatusStoreScope, on a real job
// queue: written at once, waited for together when the scope ends, and
// what must follow them held until then.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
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
}  // namespace
