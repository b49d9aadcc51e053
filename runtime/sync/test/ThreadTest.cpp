// Thread::start, join, synchronize and the global thread control, on real
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
using namespace std::chrono_literals;

// Each test keeps this on its own stack and hands it to threads as a bare pointer, so the threads
// have to be joined before the test returns.
struct Shared {
    std::atomic<int> ran{0};
    std::atomic<int> insideControl{0};
    std::atomic<int> maxInside{0};
    Event release;
};

void countRun(void *arg) {
    static_cast<Shared *>(arg)->ran++;
}

// Stays alive, and so stays in the active thread count, until the test posts release.
void waitForRelease(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    s->ran++;
    s->release.wait();
}

TEST(Thread, StartAnswersIncreasingNumbersAndJoinWaitsForJoinableThreads) {
    Shared s;
    ThreadAttrs joinable;
    // Only a thread started with detached set to false can be joined for its end.
    joinable.detached = false;
    int a = Thread::start(joinable, countRun, &s, "first");
    int b = Thread::start(joinable, countRun, &s, "second");
    ASSERT_GT(a, 0);
    ASSERT_GT(b, a);
    EXPECT_EQ(Thread::join(a), 0);
    EXPECT_EQ(Thread::join(b), 0);
    EXPECT_EQ(s.ran.load(), 2);
    // A thread joined once, or never joinable, is not joined again.
    EXPECT_EQ(Thread::join(a), -1);
    EXPECT_EQ(Thread::join(0), -1);
}

TEST(Thread, RefusesWithMinus99AboveTheLimitAndCountsRunningThreads) {
    Shared s;
    // Counts are compared with this starting value, not with zero, since other threads may already
    // run in the process.
    int before = Thread::active_thread_count();
    ThreadAttrs joinable;
    joinable.detached = false;
    int t = Thread::start(joinable, waitForRelease, &s, "held");
    ASSERT_GT(t, 0);
    EXPECT_EQ(Thread::active_thread_count(), before + 1);
    // With before = 0 the held thread makes the count 1 and the limit is 1, so the next start
    // would be the second thread and is refused.
    Thread::setMaxThreads(before + 1);
    EXPECT_EQ(Thread::start(countRun, &s, "refused"), Thread::kRefused);
    // The limit is shared by the whole process, so it is put back before later tests start their
    // threads.
    Thread::setMaxThreads(0);
    s.release.do_post(0);
    EXPECT_EQ(Thread::join(t), 0);
    EXPECT_EQ(Thread::active_thread_count(), before);
    EXPECT_FALSE(Thread::errorText(Thread::kRefused).empty());
    EXPECT_FALSE(Thread::errorText(-11).empty());
}

struct ReadyState {
    Event go;
    std::atomic<bool> reported{false};
};

// The flag is set before ready(): the other way round, a thread let through by synchronize() could
// still read false.
void reportLater(void *arg) {
    auto *r = static_cast<ReadyState *>(arg);
    r->go.wait();
    r->reported = true;
    Thread::ready();
}

void synchronizeThenCheck(void *arg) {
    auto *r = static_cast<ReadyState *>(arg);
    Thread::synchronize();
    // Only reached once the listener-like thread has reported.
    EXPECT_TRUE(r->reported.load());
}

TEST(Thread, SynchronizeWaitsForThreadsThatReportReady) {
    ReadyState r;
    ThreadAttrs attrs;
    attrs.detached = false;
    attrs.reportsReady = true;
    int reporter = Thread::start(attrs, reportLater, &r, "reporter");
    ASSERT_GT(reporter, 0);
    ThreadAttrs joinable;
    joinable.detached = false;
    int waiter = Thread::start(joinable, synchronizeThenCheck, &r, "waiter");
    ASSERT_GT(waiter, 0);
    // The reporter cannot report before this post, so the waiter is started while the report is
    // still outstanding. The check holds whichever of the two runs first afterwards.
    r.go.do_post(0);
    EXPECT_EQ(Thread::join(waiter), 0);
    EXPECT_EQ(Thread::join(reporter), 0);
    EXPECT_EQ(Thread::synchronize(), 0);
}

void underControl(void *arg) {
    auto *s = static_cast<Shared *>(arg);
    for (int i = 0; i < 200; ++i) {
        Thread::gainControl();
        Thread::gainControl();  // a second gain by the holder changes nothing
        int inside = ++s->insideControl;
        int seen = s->maxInside.load();
        // Raises maxInside to the largest count seen; a failed exchange reloads seen and tries
        // again. One thread inside stores 1, while two at once would store 2 and fail the test's
        // check.
        while (inside > seen && !s->maxInside.compare_exchange_weak(seen, inside)) {
        }
        // Giving up the processor while inside lets the other threads run into the control, so a
        // control that did not exclude them would show.
        std::this_thread::yield();
        --s->insideControl;
        Thread::loseControl();
        Thread::loseControl();  // nor does a second release
    }
}

TEST(Thread, GlobalControlAdmitsOneThreadAtATime) {
    Shared s;
    ThreadAttrs joinable;
    joinable.detached = false;
    int ids[4];
    for (int &id : ids) id = Thread::start(joinable, underControl, &s, "control");
    for (int id : ids) EXPECT_EQ(Thread::join(id), 0);
    EXPECT_EQ(s.maxInside.load(), 1);
    EXPECT_FALSE(Thread::holdsControl());
}

void endHoldingControl(void *) {
    Thread::gainControl();
}

TEST(Thread, AThreadThatEndsHoldingTheControlGivesItUp) {
    ThreadAttrs joinable;
    joinable.detached = false;
    int t = Thread::start(joinable, endHoldingControl, nullptr, "holder");
    ASSERT_GT(t, 0);
    // The join comes first, so the holder has ended before this thread asks for the control.
    EXPECT_EQ(Thread::join(t), 0);
    Thread::gainControl();  // would block for ever if the control had stayed taken
    EXPECT_TRUE(Thread::holdsControl());
    Thread::loseControl();
}

void recordName(void *arg) {
    *static_cast<string *>(arg) = Thread::origin_thread()->name();
}

TEST(Thread, TheThreadRecordCarriesNumberAndName) {
    string seen;
    // The name is written by the other thread without a lock; joining it before reading seen is
    // what orders the two.
    ThreadAttrs joinable;
    joinable.detached = false;
    int t = Thread::start(joinable, recordName, &seen, "named thread");
    ASSERT_GT(t, 0);
    EXPECT_EQ(Thread::join(t), 0);
    EXPECT_EQ(seen, "named thread");
    EXPECT_EQ(Thread::origin_thread()->number(), 0);  // the test's own thread
}
}  // namespace
