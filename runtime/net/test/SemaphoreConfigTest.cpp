// The "Configuration" lock: holds are counted per thread, a writer waits
// for the readers, and a release without a hold does nothing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "runtime/net/SemaphoreConfig.h"
#include "runtime/sync/Thread.h"

namespace {
struct WriterState {
    Event started;
    std::atomic<bool> gotWrite{false};
};

void takeWrite(void *arg) {
    auto *w = static_cast<WriterState *>(arg);
    w->started.do_post(0);
    SemaphoreConfig::p("writer");
    w->gotWrite = true;
    EXPECT_TRUE(SemaphoreConfig::holdsWrite());
    EXPECT_EQ(SemaphoreConfig::v("writer"), 1);
}

TEST(SemaphoreConfig, AWriterWaitsUntilTheSharedHoldIsGivenBack) {
    SemaphoreConfig::pr("reader");
    EXPECT_EQ(SemaphoreConfig::sharedHolds(), 1);
    WriterState w;
    ThreadAttrs joinable;
    joinable.detached = false;
    int t = Thread::start(joinable, takeWrite, &w, "writer");
    ASSERT_GT(t, 0);
    w.started.wait();
    // The writer is now queued behind our shared hold; a second shared
    // request by this thread must not queue behind it (that would never end).
    EXPECT_EQ(SemaphoreConfig::holdShared("reader again"), 0);
    EXPECT_FALSE(w.gotWrite.load());
    EXPECT_EQ(SemaphoreConfig::v("reader"), 1);
    EXPECT_EQ(Thread::join(t), 0);
    EXPECT_TRUE(w.gotWrite.load());
    EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
}

TEST(SemaphoreConfig, AHolderTakesAnotherSharedHoldPastAWaitingWriter) {
    SemaphoreConfig::pr("reader");
    WriterState w;
    ThreadAttrs joinable;
    joinable.detached = false;
    int t = Thread::start(joinable, takeWrite, &w, "writer");
    ASSERT_GT(t, 0);
    w.started.wait();
    while (SemaphoreConfig::lock().impl.writersWaiting() == 0) usleep(1000);
    // Queued behind the writer, which waits for this thread's first hold,
    // the second request would never be granted: a watchdog breaks such a
    // deadlock by giving the first hold back behind the thread's back.
    Event granted;
    std::atomic<bool> deadlocked{false};
    std::thread watchdog([&] {
        if (granted.timedWait(20000, nullptr)) return;
        deadlocked = true;
        SemaphoreConfig::lock().v();
    });
    SemaphoreConfig::pr("reader again");
    granted.do_post(0);
    watchdog.join();
    ASSERT_FALSE(deadlocked.load());
    EXPECT_EQ(SemaphoreConfig::sharedHolds(), 2);
    EXPECT_EQ(SemaphoreConfig::sharedCount(), 2);
    EXPECT_FALSE(w.gotWrite.load());
    EXPECT_EQ(SemaphoreConfig::v("reader again"), 1);
    EXPECT_FALSE(w.gotWrite.load());
    EXPECT_EQ(SemaphoreConfig::v("reader"), 1);
    EXPECT_EQ(Thread::join(t), 0);
    EXPECT_TRUE(w.gotWrite.load());
    EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
}

TEST(SemaphoreConfig, ReleasingWithoutAHoldDoesNothing) {
    EXPECT_EQ(SemaphoreConfig::sharedHolds(), 0);
    EXPECT_EQ(SemaphoreConfig::v("nobody"), 0);
    EXPECT_STREQ(SemaphoreConfig::state(), "Unlocked");
    {
        ConfigReadScope scope("scope");
        EXPECT_EQ(SemaphoreConfig::sharedHolds(), 1);
        ConfigReadScope nested("nested");  // takes nothing more
        EXPECT_EQ(SemaphoreConfig::sharedHolds(), 1);
    }
    EXPECT_EQ(SemaphoreConfig::sharedHolds(), 0);
    // A write hold given up and taken shared again, as the transactions
    // that change daemon-wide state do around their work.
    SemaphoreConfig::pr("t");
    SemaphoreConfig::v("t");
    SemaphoreConfig::p("t");
    EXPECT_TRUE(SemaphoreConfig::holdsWrite());
    SemaphoreConfig::v("t");
    SemaphoreConfig::pr("t");
    EXPECT_EQ(SemaphoreConfig::sharedCount(), 1);
    SemaphoreConfig::v("t");
    EXPECT_EQ(SemaphoreConfig::sharedCount(), 0);
}
}  // namespace
