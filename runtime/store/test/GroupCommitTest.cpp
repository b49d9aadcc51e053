#include "runtime/store/GroupCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Writers of a store guarded by one lock, with a sync the test controls.
struct Store {
    std::mutex lock;
    GroupCommit commit;
    std::condition_variable progress;
    int written = 0;  // writes noted so far (under lock)
    int syncs = 0;
    // The first sync waits until this many writes were noted, so that the
    // writers that follow are known to be waiting behind it.
    int holdFirstSyncFor = 0;
    std::vector<int> syncResults;  // one per sync, in order; 0 when empty
    std::vector<bool> dueWhileSyncing;  // syncDue() as each sync began
    // Writers wait with waitDurableThenUnlock instead of waitDurable.
    bool unlockOnReturn = false;
    std::atomic<int> lockLeftWrong{0};  // returns that left the lock otherwise

    bool write() {
        std::unique_lock<std::mutex> hold(lock);
        uint64_t seq = commit.noteWrite();
        ++written;
        progress.notify_all();
        auto syncFn = [this] { return sync(); };
        const bool ok = unlockOnReturn ? commit.waitDurableThenUnlock(hold, seq, syncFn)
                                       : commit.waitDurable(hold, seq, syncFn);
        const int error = errno;
        if (hold.owns_lock() == unlockOnReturn) ++lockLeftWrong;
        errno = error;
        return ok;
    }

    // n writers at once, one write each; how many failed (each with EIO).
    int writeConcurrently(int n) {
        std::vector<std::thread> writers;
        std::atomic<int> failed{0};
        for (int i = 0; i < n; ++i)
            writers.emplace_back([&] {
                if (!write()) {
                    EXPECT_EQ(errno, EIO);
                    ++failed;
                }
            });
        for (std::thread &t : writers) t.join();
        return failed.load();
    }

    int sync() {
        std::unique_lock<std::mutex> hold(lock);
        int n = syncs++;
        if (n == 0) progress.wait(hold, [this] { return written >= holdFirstSyncFor; });
        dueWhileSyncing.push_back(commit.syncDue());
        int rc = n < static_cast<int>(syncResults.size()) ? syncResults[n] : 0;
        if (rc != 0) errno = EIO;
        return rc;
    }
};

// Writers that arrive while a sync runs all ride on the next one.
TEST(GroupCommit, OneSyncCoversEveryWriterThatWaitedForIt) {
    constexpr int kWriters = 24;
    Store store;
    store.holdFirstSyncFor = kWriters;
    EXPECT_EQ(store.writeConcurrently(kWriters), 0);
    // The first writer's own sync, then one for the other 23.
    EXPECT_EQ(store.syncs, 2);
    EXPECT_EQ(store.commit.syncCount(), 2u);
}

// A failed sync fails exactly the writes it covered; later writes get a new
// sync of their own and succeed.
TEST(GroupCommit, AFailedSyncFailsTheWritesItCovered) {
    constexpr int kWriters = 8;
    Store store;
    store.holdFirstSyncFor = kWriters;
    store.syncResults = {0, -1, 0};
    EXPECT_EQ(store.writeConcurrently(kWriters), kWriters - 1)
        << "all but the first writer rode the failed sync";
    EXPECT_TRUE(store.write());
    EXPECT_EQ(store.syncs, 3);
}

// A write noted while a sync runs sits behind the bytes that sync failed
// to write (and that the system may since have dropped): a later sync
// cannot make it durable, so it fails with the sync that failed.
TEST(GroupCommit, AFailedSyncAlsoFailsTheWritesNotedWhileItRan) {
    constexpr int kWriters = 8;
    Store store;
    store.holdFirstSyncFor = kWriters;
    store.syncResults = {-1};
    EXPECT_EQ(store.writeConcurrently(kWriters), kWriters);
    EXPECT_EQ(store.syncs, 1);
}

// Both forms of the wait give the same answers, to the writer that ran
// the sync and to those a sync run by another writer answered, for a
// success and for a failure; the form that unlocks returns without the
// owner's lock, the other with it.
TEST(GroupCommit, BothFormsOfTheWaitAnswerAlikeAndLeaveTheLockAsTheySay) {
    constexpr int kWriters = 12;
    struct Case {
        bool unlockOnReturn;
        std::vector<int> syncResults;
        int failedWriters;
    };
    const Case cases[] = {
        {false, {0, 0}, 0},
        {true, {0, 0}, 0},
        {false, {0, -1}, kWriters - 1},
        {true, {0, -1}, kWriters - 1},
        {true, {-1}, kWriters},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "unlock " << c.unlockOnReturn << ", first results " << c.syncResults[0]);
        Store store;
        store.unlockOnReturn = c.unlockOnReturn;
        store.holdFirstSyncFor = kWriters;
        store.syncResults = c.syncResults;
        EXPECT_EQ(store.writeConcurrently(kWriters), c.failedWriters);
        EXPECT_EQ(store.lockLeftWrong.load(), 0);
        EXPECT_EQ(store.syncs, static_cast<int>(c.syncResults.size()));
    }
}

TEST(GroupCommit, MarkDurableAnswersWaitersWithoutASync) {
    Store store;
    std::unique_lock<std::mutex> hold(store.lock);
    uint64_t seq = store.commit.noteWrite();
    store.commit.markDurable();
    EXPECT_TRUE(store.commit.waitDurable(hold, seq, [] { return -1; }));
    EXPECT_EQ(store.commit.syncCount(), 0u);
}

// A sync run elsewhere answers for the writes noted before it, not for
// those after; a later own sync that covers less adds nothing to undo.
TEST(GroupCommit, MarkDurableUpToAnswersOnlyTheWritesItCovers) {
    Store store;
    std::unique_lock<std::mutex> hold(store.lock);
    uint64_t covered = store.commit.noteWrite();
    uint64_t after = store.commit.noteWrite();
    store.commit.markDurableUpTo(covered);
    EXPECT_TRUE(store.commit.waitDurable(hold, covered, [] { return -1; }));
    EXPECT_EQ(store.commit.syncCount(), 0u);
    int syncs = 0;
    EXPECT_TRUE(store.commit.waitDurable(hold, after, [&] { return ++syncs, 0; }));
    EXPECT_EQ(syncs, 1);
    store.commit.markDurableUpTo(covered);
    EXPECT_TRUE(store.commit.waitDurable(hold, after, [] { return -1; }));
}

// Another sync is due while writers wait behind the running one, and not
// once a sync runs that answers for every waiter.
TEST(GroupCommit, ASyncIsDueOnlyWhileAWriterWaitsBeyondTheRunningOne) {
    constexpr int kWriters = 3;
    Store store;
    store.holdFirstSyncFor = kWriters;
    EXPECT_FALSE(store.commit.syncDue());
    EXPECT_EQ(store.writeConcurrently(kWriters), 0);
    EXPECT_EQ(store.dueWhileSyncing, (std::vector<bool>{true, false}));
    EXPECT_FALSE(store.commit.syncDue());
}

// A writer told that a sync run elsewhere is coming waits for it rather
// than syncing itself.
TEST(GroupCommit, AWriterWaitsForASyncComingFromElsewhere) {
    Store store;
    std::atomic<bool> answered{false};
    uint64_t seq;
    {
        std::lock_guard<std::mutex> hold(store.lock);
        seq = store.commit.noteWrite();
    }
    std::thread writer([&] {
        std::unique_lock<std::mutex> hold(store.lock);
        answered = store.commit.waitDurable(hold, seq, [] { return -1; }, [] { return true; });
    });
    {
        std::lock_guard<std::mutex> hold(store.lock);
        store.commit.markDurableUpTo(seq);
    }
    writer.join();
    EXPECT_TRUE(answered.load());
    EXPECT_EQ(store.commit.syncCount(), 0u);
}

// A commit that runs two syncs at once, each held until the test lets it
// end with the result it was given.
struct TwoAtOnce {
    explicit TwoAtOnce(uint64_t fewWrites = UINT64_MAX) : commit(2, fewWrites) {}
    std::mutex lock;
    GroupCommit commit;
    std::mutex gates;
    std::condition_variable changed;
    int started = 0;
    std::vector<int> results;  // per sync, set by the test: 0 or -1
    std::vector<bool> open;

    int sync() {
        std::unique_lock<std::mutex> hold(gates);
        const int n = started++;
        changed.notify_all();
        changed.wait(hold, [&] { return n < static_cast<int>(open.size()) && open[n]; });
        if (results[n] != 0) errno = EIO;
        return results[n];
    }
    void release(int n, int result) {
        std::lock_guard<std::mutex> hold(gates);
        if (static_cast<int>(open.size()) <= n) {
            open.resize(n + 1, false);
            results.resize(n + 1, 0);
        }
        results[n] = result;
        open[n] = true;
        changed.notify_all();
    }
    void awaitStarted(int n) {
        std::unique_lock<std::mutex> hold(gates);
        changed.wait(hold, [&] { return started >= n; });
    }
    int startedNow() {
        std::lock_guard<std::mutex> hold(gates);
        return started;
    }
    // A writer of one write, or of the last of writes more (noted at once).
    std::thread writer(std::atomic<int> &result, int writes = 1) {
        std::unique_lock<std::mutex> hold(lock);
        uint64_t seq = 0;
        for (int i = 0; i < writes; ++i) seq = commit.noteWrite();
        hold.unlock();
        return std::thread([this, seq, &result] {
            std::unique_lock<std::mutex> h(lock);
            result = commit.waitDurable(h, seq, [this] { return sync(); }) ? 1 : 0;
        });
    }
};

// A write that the running sync does not cover starts the next sync at
// once; with two running, a third waits until one of them ends.
TEST(GroupCommit, ASecondSyncStartsAtOnceForAWriteTheRunningOneDoesNotCover) {
    TwoAtOnce c;
    std::atomic<int> a{-1}, b{-1}, third{-1};
    std::thread ta = c.writer(a);
    c.awaitStarted(1);
    std::thread tb = c.writer(b);
    c.awaitStarted(2);
    std::thread tc = c.writer(third);
    // Two run and neither covers the third write: it starts none.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_EQ(c.startedNow(), 2);
    c.release(1, 0);
    tb.join();
    EXPECT_EQ(b.load(), 1);
    c.awaitStarted(3);
    c.release(2, 0);
    tc.join();
    EXPECT_EQ(third.load(), 1);
    c.release(0, 0);
    ta.join();
    EXPECT_EQ(a.load(), 1);
    EXPECT_EQ(c.commit.syncCount(), 3u);
}

// A second sync starts beside the running one only while that one answers
// for few writes; otherwise the next write waits for it to end.
TEST(GroupCommit, ASecondSyncStartsAtOnceOnlyWhileTheRunningOneAnswersForFewWrites) {
    struct Case {
        int runningAnswersFor;
        bool secondAtOnce;
    };
    for (const Case &k : {Case{1, true}, Case{2, true}, Case{3, false}, Case{8, false}}) {
        SCOPED_TRACE(testing::Message() << "the running sync answers for " << k.runningAnswersFor);
        TwoAtOnce c(2);
        std::atomic<int> a{-1}, b{-1};
        std::thread ta = c.writer(a, k.runningAnswersFor);
        c.awaitStarted(1);
        std::thread tb = c.writer(b);
        if (k.secondAtOnce) {
            c.awaitStarted(2);
            c.release(1, 0);
            tb.join();
            EXPECT_EQ(b.load(), 1);
            c.release(0, 0);
        } else {
            for (int i = 0; i < 100; ++i) std::this_thread::yield();
            EXPECT_EQ(c.startedNow(), 1);
            c.release(0, 0);
            c.awaitStarted(2);
            c.release(1, 0);
            tb.join();
            EXPECT_EQ(b.load(), 1);
        }
        ta.join();
        EXPECT_EQ(a.load(), 1);
        EXPECT_EQ(c.commit.syncCount(), 2u);
    }
}

// Writers waiting behind two running syncs are started again one at a
// time: whichever running sync ends first, one more sync starts, covers
// every one of them, and each gets its answer.
TEST(GroupCommit, WritersWaitingForAFreeSyncAreAllAnsweredByTheOneThatStarts) {
    for (int endsFirst : {0, 1}) {
        for (int waiting : {1, 6}) {
            SCOPED_TRACE(testing::Message() << "ends first " << endsFirst << ", waiting " << waiting);
            TwoAtOnce c;
            std::atomic<int> a{-1}, b{-1};
            std::vector<std::atomic<int>> later(waiting);
            for (std::atomic<int> &r : later) r = -1;
            std::thread ta = c.writer(a);
            c.awaitStarted(1);
            std::thread tb = c.writer(b);
            c.awaitStarted(2);
            std::vector<std::thread> behind;
            for (std::atomic<int> &r : later) behind.push_back(c.writer(r));
            for (int i = 0; i < 100; ++i) std::this_thread::yield();
            c.release(endsFirst, 0);
            c.awaitStarted(3);
            c.release(2, 0);
            for (std::thread &t : behind) t.join();
            for (std::atomic<int> &r : later) EXPECT_EQ(r.load(), 1);
            c.release(1 - endsFirst, 0);
            ta.join();
            tb.join();
            EXPECT_EQ(a.load(), 1);
            EXPECT_EQ(b.load(), 1);
            EXPECT_EQ(c.commit.syncCount(), 3u);
        }
    }
}

// A sync that fails while an earlier one still runs fails the writes of
// both, and the earlier one's success afterwards answers for none of them.
TEST(GroupCommit, AnOverlappingFailureIsNotHiddenByTheEarlierSyncsSuccess) {
    TwoAtOnce c;
    std::atomic<int> a{-1}, b{-1}, later{-1};
    std::thread ta = c.writer(a);
    c.awaitStarted(1);
    std::thread tb = c.writer(b);
    c.awaitStarted(2);
    c.release(1, -1);
    tb.join();
    EXPECT_EQ(b.load(), 0);
    c.release(0, 0);
    ta.join();
    EXPECT_EQ(a.load(), 0);
    // A write after both gets a sync of its own.
    c.release(2, 0);
    std::thread tl = c.writer(later);
    tl.join();
    EXPECT_EQ(later.load(), 1);
}

}  // namespace
