// The job-queue timer's rules: which queue files are compressed and how
// the interval follows their fragmentation, and a real fragmented queue
// file compressed by an examination.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/store/JobQueue.h"
#include "schedd/JobQueueTimer.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using Measure = JobQueueTimer::Measure;
// Intervals are in milliseconds: 43200000 is twelve hours, and two thirds of it, 28800000, is what
// the examination below logs as 28800 seconds.
constexpr int kHalfDay = 43200000;

TEST(JobQueueTimerRules, CompressionAndTheNextIntervalFollowHowEmptyTheFilesAre) {
    // A Measure pairs the percentage of a file in use with its size in bytes, so {40, 30000} is 60
    // % empty. compress holds one flag per queue, in the order of queues.
    struct Case {
        const char *what;
        int interval;
        std::vector<Measure> queues;
        std::vector<bool> compress;
        int next;
    } cases[] = {
        {"60 % empty: compressed, same interval", kHalfDay, {{40, 30000}}, {true}, kHalfDay},
        {"80 % empty: compressed, two thirds", kHalfDay, {{20, 30000}}, {true}, 28800000},
        {"two thirds never below an hour", 4000000, {{20, 30000}}, {true}, 3600000},
        {"two thirds of the longest interval", INT_MAX, {{20, 30000}}, {true}, 1431655764},
        {"20,000 bytes is never compressed", kHalfDay, {{10, 20000}}, {false}, kHalfDay},
        {"three quiet queues: half again",
         kHalfDay,
         {{76, 30000}, {80, 100}, {100, 0}},
         {false, false, false},
         64800000},
        {"and again", 64800000, {{76, 30000}, {80, 100}, {100, 0}}, {false, false, false},
         97200000},
        {"past the cap", 1431655764, {{90, 30000}}, {false}, INT_MAX},
        {"one quiet queue of two: same",
         kHalfDay,
         {{90, 30000}, {70, 30000}},
         {false, false},
         kHalfDay},
        {"no queues counts as quiet", kHalfDay, {}, {}, 64800000},
    };
    for (const Case &c : cases) {
        // With the threshold at 50, 20 % in use shortens the interval while 40 % leaves it alone.
        // At the limits, 4000000 would shrink to 2666666 and is raised to 3600000, and half again
        // of 1431655764 is 2147483646, where INT_MAX itself is expected.
        JobQueueTimer::Plan p = JobQueueTimer::plan(50, c.interval, c.queues);
        EXPECT_EQ(p.compress, c.compress) << c.what;
        EXPECT_EQ(p.interval, c.next) << c.what;
    }
}

TEST(JobQueueTimerRules, TheThresholdIsHeldBetweenTenAndNinety) {
    // The rows take both bounds, a value beyond each and one between: 5 is raised to 10 and 95
    // lowered to 90.
    struct {
        int given, held;
    } cases[] = {{5, 10}, {10, 10}, {75, 75}, {90, 90}, {95, 90}};
    for (const auto &c : cases) EXPECT_EQ(JobQueueTimer(c.given).threshold(), c.held) << c.given;
}

TEST(JobQueueTimerFiles, AnExaminationCompressesAFragmentedQueueAndShortensTheInterval) {
    schedd_test::installModel();
    const std::string dir = schedd_test::scratchDir("queue-timer");
    {
        JobQueue queue((dir + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600,
                       [](const char *) {}, JobQueue::JOB_QUEUE);
        // Many jobs stored, all but one removed again.
        for (int n = 1; n <= 200; ++n) {
            LmJob *job = schedd_test::makeJob("qhost", n, {Step::STATE_IDLE, Step::STATE_IDLE});
            ASSERT_EQ(queue.store(*job, 0), 0);
            if (n > 1) {
                ASSERT_EQ(queue.terminate(*job), 0);
            }
            job->rel_ref("test");
        }
        const long long before = queue.fileSize();
        // Preconditions of the checks below: a smaller file would not be compressed, and one
        // better filled might keep its interval instead of shortening it.
        ASSERT_GT(before, JobQueueTimer::kCompressAbove);
        ASSERT_LT(queue.efficiency(), 25);
        JobQueueTimer timer(50);
        // The timer works on the queue through this pointer, so the queue is declared first and
        // outlives it.
        timer.setQueues({&queue});
        timer.update_interval(kHalfDay);
        LogCapture log(D::JOBQUEUE);
        // Called directly, so the test need not wait out the twelve hours.
        timer.examine();
        EXPECT_LT(queue.fileSize(), before);
        EXPECT_EQ(timer.interval(), 28800000);
        EXPECT_TRUE(log.has("virtual void JobQueueTimer::IntervalAction(): Queues will be "
                            "re-examined in 28800 seconds.\n"));
        timer.halt();
    }
    // Runs after the inner block, when the queue object on these files is gone.
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
