#include "runtime/sync/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bound on every wait of these tests, so that a fault fails rather than
// hangs. The tests never depend on how long anything takes.
constexpr auto kBound = std::chrono::seconds(20);

// Polls until cond holds or the bound has passed.
bool eventually(const std::function<bool()> &cond) {
    auto until = std::chrono::steady_clock::now() + kBound;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A thread that runs one action and records that it has finished; the
// destructor joins it.
class Worker {
public:
    explicit Worker(std::function<void()> action)
        : thread_([this, action = std::move(action)] {
              started_ = true;
              action();
              done_ = true;
          }) {}
    ~Worker() { thread_.join(); }
    bool started() const { return started_; }
    bool done() const { return done_; }

private:
    std::atomic<bool> started_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(SemaphoreStates, ValueSharedCountAndStateText) {
    Semaphore lock(1, 0);
    struct Step {
        std::function<void(Semaphore &)> op;
        int value;
        int shared;
        const char *state;
    };
    std::vector<Step> steps = {
        {[](Semaphore &) {}, 1, 0, "Unlocked"},
        {[](Semaphore &s) { s.p(); }, 0, 0, "Locked Exclusive"},
        {[](Semaphore &s) { s.v(); }, 1, 0, "Unlocked"},
        {[](Semaphore &s) { s.pr(); }, 1, 1, "Shared Lock"},
        {[](Semaphore &s) { s.pr(); }, 1, 2, "Shared Lock"},
        {[](Semaphore &s) { s.v(); }, 1, 1, "Shared Lock"},
        {[](Semaphore &s) { s.promote(); }, 0, 0, "Locked Exclusive"},
        {[](Semaphore &s) { s.demote(); }, 1, 1, "Shared Lock"},
        {[](Semaphore &s) { s.pr_promote(); }, 0, 0, "Locked Exclusive"},
        {[](Semaphore &s) { s.post_ready(); }, 1, 0, "Unlocked"},
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i].op(lock);
        EXPECT_EQ(lock.value(), steps[i].value) << "step " << i;
        EXPECT_EQ(lock.sharedCount(), steps[i].shared) << "step " << i;
        EXPECT_STREQ(lock.state(), steps[i].state) << "step " << i;
    }
}

TEST(SemaphoreLock, ExclusiveHolderKeepsOthersOut) {
    struct Case {
        const char *name;
        bool secondShared;
    };
    for (Case c : {Case{"writer then writer", false}, Case{"writer then reader", true}}) {
        Semaphore lock(1, 0);
        lock.p();
        Worker other([&] {
            if (c.secondShared)
                lock.pr();
            else
                lock.p();
            lock.v();
        });
        EXPECT_TRUE(eventually([&] { return other.started(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(other.done()) << c.name;
        lock.v();
        EXPECT_TRUE(eventually([&] { return other.done(); })) << c.name;
        EXPECT_STREQ(lock.state(), "Unlocked");
    }
}

TEST(SemaphoreLock, ReadersShareAndWriterWaitsForAllOfThem) {
    Semaphore lock(1, 0);
    lock.pr();
    Worker reader([&] { lock.pr(); });  // joins the first reader at once
    EXPECT_TRUE(eventually([&] { return reader.done(); }));
    EXPECT_EQ(lock.sharedCount(), 2);

    std::atomic<bool> written{false};
    Worker writer([&] {
        lock.p();
        written = true;
        lock.v();
    });
    EXPECT_TRUE(eventually([&] { return writer.started(); }));
    lock.v();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written) << "one reader still holds the lock";
    lock.v();
    EXPECT_TRUE(eventually([&] { return writer.done(); }));
    EXPECT_TRUE(written);
}

TEST(SemaphoreLock, WaitingWriterIsNotStarvedByNewReaders) {
    Semaphore lock(1, 0);
    lock.pr();  // a reader holds the lock
    std::atomic<bool> written{false};
    Worker writer([&] {
        lock.p();
        written = true;
        lock.v();
    });
    std::atomic<bool> lateReaderIn{false};
    EXPECT_TRUE(eventually([&] { return lock.impl.writersWaiting() == 1; }));
    Worker lateReader([&] {
        lock.pr();
        lateReaderIn = true;
        EXPECT_TRUE(written) << "a reader that came after the writer went first";
        lock.v();
    });
    EXPECT_TRUE(eventually([&] { return lateReader.started(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(lateReaderIn);
    lock.v();  // the first reader leaves: the writer, then the late reader
    EXPECT_TRUE(eventually([&] { return lateReader.done(); }));
    EXPECT_TRUE(written);
}

TEST(SemaphoreLock, PromoteAndDemote) {
    Semaphore lock(1, 0);
    lock.pr();
    lock.promote();
    std::atomic<bool> readerIn{false};
    {
        Worker reader([&] {
            lock.pr();
            readerIn = true;
            lock.v();
        });
        EXPECT_TRUE(eventually([&] { return reader.started(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(readerIn) << "promoted holder is exclusive";
        lock.demote();  // now shared: the reader may join
        EXPECT_TRUE(eventually([&] { return reader.done(); }));
    }
    EXPECT_EQ(lock.sharedCount(), 1);
    std::atomic<bool> written{false};
    Worker writer([&] {
        lock.p();
        written = true;
        lock.v();
    });
    EXPECT_TRUE(eventually([&] { return writer.started(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written) << "the demoted holder still holds the lock shared";
    lock.v();
    EXPECT_TRUE(eventually([&] { return writer.done(); }));
}

TEST(SemaphoreLock, ExclusionHoldsUnderContention) {
    Semaphore lock(1, 0);
    int counter = 0;  // guarded by lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    {
        std::vector<std::unique_ptr<Worker>> workers;
        for (int t = 0; t < 8; ++t)
            workers.push_back(std::make_unique<Worker>([&, t] {
                for (int i = 0; i < 2000; ++i) {
                    if ((i + t) % 3 == 0) {
                        lock.pr();
                        if (inside.load() < 0) overlap = true;
                        lock.v();
                        continue;
                    }
                    lock.p();
                    if (inside.exchange(-1) != 0) overlap = true;
                    ++counter;
                    inside = 0;
                    lock.v();
                }
            }));
    }
    EXPECT_FALSE(overlap);
    int writes = 0;
    for (int t = 0; t < 8; ++t)
        for (int i = 0; i < 2000; ++i) writes += (i + t) % 3 != 0;
    EXPECT_EQ(counter, writes);
    EXPECT_STREQ(lock.state(), "Unlocked");
}

// Hand-offs under contention, each of which hangs when a release wakes
// the wrong waiter or nobody: every role repeats its part many times, and
// a case that does not finish within the bound fails, its threads left
// asleep on state that is never freed.
enum class Role {
    Reader,    // pr, v
    Writer,    // p, v
    Promoter,  // pr, promote, demote, v
    Rereader,  // pr, prAgain, v, v
    Ping,      // v on the first wait point, p on the second
    Pong,      // p on the first wait point, v on the second
    Poster,    // v on the first wait point
    Waiter,    // p on the first wait point
    // pr, v or p, v on locks taken in turn from a set, each of which is
    // often left idle, so that a missed wake is not made good by the next
    // release
    SpreadReader,
    SpreadWriter,
};

struct HandOffState {
    Semaphore lock{1, 0};
    Semaphore first{0, 0};
    Semaphore second{0, 0};
    Semaphore spread[16];
    std::atomic<int> occupancy{0};  // readers inside, or -1 for a writer
    std::atomic<bool> overlap{false};
    long writes = 0;  // guarded by lock only
    std::atomic<int> finished{0};

    void enterShared(int yields) {
        if (occupancy.fetch_add(1) < 0) overlap = true;
        for (int i = 0; i < yields; ++i) std::this_thread::yield();
    }
    void leaveShared() { occupancy.fetch_sub(1); }
    void enterExclusive(int yields) {
        int none = 0;
        if (!occupancy.compare_exchange_strong(none, -1)) overlap = true;
        ++writes;
        for (int i = 0; i < yields; ++i) std::this_thread::yield();
    }
    void leaveExclusive() { occupancy = 0; }

    void play(Role role, int rounds, int yields) {
        for (int i = 0; i < rounds; ++i) switch (role) {
                case Role::Reader:
                    lock.pr();
                    enterShared(yields);
                    leaveShared();
                    lock.v();
                    break;
                case Role::Writer:
                    lock.p();
                    enterExclusive(yields);
                    leaveExclusive();
                    lock.v();
                    break;
                case Role::Promoter:
                    lock.pr();
                    enterShared(yields);
                    leaveShared();
                    lock.promote();
                    enterExclusive(yields);
                    leaveExclusive();
                    lock.demote();
                    enterShared(yields);
                    leaveShared();
                    lock.v();
                    break;
                case Role::Rereader:
                    lock.pr();
                    enterShared(yields);
                    lock.impl.prAgain();  // never waits, even behind a waiting writer
                    lock.v();
                    leaveShared();
                    lock.v();
                    break;
                case Role::Ping:
                    first.v();
                    second.p();
                    break;
                case Role::Pong:
                    first.p();
                    second.v();
                    break;
                case Role::Poster:
                    first.v();
                    break;
                case Role::Waiter:
                    first.p();
                    break;
                case Role::SpreadReader: {
                    Semaphore &s = spread[(i * 7) % std::size(spread)];
                    s.pr();
                    s.v();
                    break;
                }
                case Role::SpreadWriter: {
                    Semaphore &s = spread[(i * 5) % std::size(spread)];
                    s.p();
                    s.v();
                    break;
                }
            }
        ++finished;
    }
};

TEST(SemaphoreHandOff, EveryReleaseLetsInWhomItShould) {
    struct Case {
        const char *name;
        std::vector<Role> roles;
        int rounds;
        int yields;  // inside each hold, so that others queue behind it
    };
    using R = Role;
    const Case cases[] = {
        {"writers behind long-held reads", {R::Reader, R::Reader, R::Reader, R::Reader, R::Writer, R::Writer}, 4000, 3},
        {"readers behind a waiting writer", {R::Writer, R::Reader, R::Reader, R::Reader, R::Reader, R::Reader, R::Reader}, 4000, 1},
        {"writers only, one let in per release", {R::Writer, R::Writer, R::Writer, R::Writer, R::Writer, R::Writer, R::Writer, R::Writer}, 4000, 0},
        {"promote and demote among readers and writers", {R::Promoter, R::Promoter, R::Promoter, R::Reader, R::Reader, R::Writer}, 3000, 1},
        {"shared holds taken again behind waiting writers", {R::Rereader, R::Rereader, R::Rereader, R::Writer, R::Writer}, 4000, 1},
        {"wait points posted before and after the wait", {R::Ping, R::Pong}, 20000, 0},
        {"readers and writers over many mostly idle locks", {R::SpreadReader, R::SpreadReader, R::SpreadReader, R::SpreadReader, R::SpreadReader, R::SpreadReader, R::SpreadWriter, R::SpreadWriter}, 20000, 0},
        {"one wait point, more waiters than posters", {R::Poster, R::Poster, R::Waiter, R::Waiter, R::Waiter, R::Waiter}, 6000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int posters = 0, waiters = 0, writers = 0, promoters = 0;
        for (Role r : c.roles) {
            posters += r == Role::Poster;
            waiters += r == Role::Waiter;
            writers += r == Role::Writer;
            promoters += r == Role::Promoter;
        }
        auto *shared = new HandOffState;
        std::vector<std::thread> threads;
        for (Role r : c.roles) {
            // Waiters take exactly the posts the posters make.
            int rounds = r == Role::Waiter ? c.rounds * posters / waiters : c.rounds;
            threads.emplace_back([shared, r, rounds, yields = c.yields] { shared->play(r, rounds, yields); });
        }
        const int all = static_cast<int>(c.roles.size());
        if (!eventually([&] { return shared->finished == all; })) {
            ADD_FAILURE() << shared->finished << " of " << all << " threads finished: a wake-up was lost";
            for (std::thread &t : threads) t.detach();
            continue;  // the sleepers keep their state
        }
        for (std::thread &t : threads) t.join();
        EXPECT_FALSE(shared->overlap) << "a holder was let in beside an exclusive one";
        EXPECT_EQ(shared->writes, long(c.rounds) * (writers + promoters));
        EXPECT_STREQ(shared->lock.state(), "Unlocked");
        EXPECT_EQ(shared->lock.impl.writersWaiting(), 0);
        EXPECT_EQ(shared->first.value(), 0);
        EXPECT_EQ(shared->second.value(), 0);
        for (Semaphore &s : shared->spread) EXPECT_STREQ(s.state(), "Unlocked");
        delete shared;
    }
}

TEST(SemaphoreWaitPoint, PBlocksUntilAnotherThreadPosts) {
    Semaphore point(0, 0);
    EXPECT_EQ(point.value(), 0);
    Worker waiter([&] { point.p(); });
    EXPECT_TRUE(eventually([&] { return waiter.started(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiter.done());
    point.post_ready();
    EXPECT_TRUE(eventually([&] { return waiter.done(); }));
    EXPECT_EQ(point.value(), 0);

    // A post that comes first is not lost.
    point.v();
    Worker late([&] { point.p(); });
    EXPECT_TRUE(eventually([&] { return late.done(); }));
}

TEST(SemaphoreGuards, ReleaseAtScopeEnd) {
    Semaphore lock(1, 0);
    {
        SemaphoreWriteGuard guard(lock);
        EXPECT_STREQ(lock.state(), "Locked Exclusive");
    }
    {
        SemaphoreReadGuard guard(lock);
        EXPECT_EQ(lock.sharedCount(), 1);
    }
    EXPECT_STREQ(lock.state(), "Unlocked");
}

TEST(EventTest, PostWakesEveryWaiterWithTheValue) {
    Event event;
    std::atomic<int> woken{0};
    std::atomic<int> sum{0};
    {
        std::vector<std::unique_ptr<Worker>> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.push_back(std::make_unique<Worker>([&] {
                int value = 0;
                if (!event.timedWait(20000, &value)) return;
                sum += value;
                ++woken;
            }));
        EXPECT_TRUE(eventually([&] { return event.waiting() == 4; }));
        event.do_post(7);
    }
    EXPECT_EQ(woken, 4);
    EXPECT_EQ(sum, 28);
    EXPECT_TRUE(event.posted());
}

TEST(EventTest, PostsOnlyOnce) {
    Event event;
    event.do_post(5);
    event.do_post(9);
    event.post_ready();
    EXPECT_EQ(event.wait(), 5);

    Event ready;
    ready.post_ready();
    ready.do_post(3);
    int value = -5;
    ASSERT_TRUE(ready.timedWait(0, &value));
    EXPECT_EQ(value, 0);

    ready.reset();
    EXPECT_FALSE(ready.posted());
    value = 42;
    EXPECT_FALSE(ready.timedWait(1, &value));
    EXPECT_EQ(value, 42) << "a timed-out wait leaves the value alone";
    ready.do_post(11);
    EXPECT_EQ(ready.wait(), 11);
}

TEST(EventTest, DestroyingAnUnpostedEventWakesWaitersWithMinusOne) {
    for (int waiters : {1, 3}) {
        auto event = std::make_unique<Event>();
        std::vector<int> results(static_cast<size_t>(waiters), 0);
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < waiters; ++i)
            workers.push_back(std::make_unique<Worker>([&, i] {
                int value = 0;
                // A bounded wait: a destructor that wakes nobody fails the
                // test instead of hanging it.
                results[static_cast<size_t>(i)] = event->timedWait(20000, &value) ? value : 99;
            }));
        ASSERT_TRUE(eventually([&] { return event->waiting() == waiters; }));
        // The destructor returns only when the woken waiters have left the
        // event, so the waiters never touch freed memory (the sanitizer
        // build checks).
        event.reset();
        workers.clear();
        for (int r : results) EXPECT_EQ(r, -1) << waiters << " waiters";
    }
}

TEST(EventTest, DestroyingAPostedEventKeepsItsValue) {
    auto event = std::make_unique<Event>();
    int result = 0;
    Worker waiter([&] { event->timedWait(20000, &result); });
    ASSERT_TRUE(eventually([&] { return event->waiting() == 1; }));
    event->do_post(4);
    ASSERT_TRUE(eventually([&] { return waiter.done(); }));
    event.reset();
    EXPECT_EQ(result, 4);
}

TEST(ConditionTest, SignalWakesAWaiterAndTimedWaitTimesOut) {
    Mutex mutex;
    Condition condition;
    bool ready = false;
    bool waiting = false;
    bool timedOut = false;
    Worker waiter([&] {
        mutex.lock();
        waiting = true;
        // Only a missing signal lets the bounded wait run out.
        while (!ready && !timedOut) timedOut = !condition.timedWait(mutex, 20000);
        mutex.unlock();
    });
    ASSERT_TRUE(eventually([&] {
        mutex.lock();
        bool w = waiting;
        mutex.unlock();
        return w;
    }));
    mutex.lock();
    ready = true;
    condition.signal();
    mutex.unlock();
    ASSERT_TRUE(eventually([&] { return waiter.done(); }));
    EXPECT_FALSE(timedOut);

    mutex.lock();
    EXPECT_FALSE(condition.timedWait(mutex, 1)) << "nobody signals";
    mutex.unlock();
}

TEST(ConditionTest, BroadcastWakesAllWaiters) {
    Mutex mutex;
    Condition condition;
    bool released = false;
    int waiting = 0;
    int timedOut = 0;
    std::atomic<int> woken{0};
    {
        std::vector<std::unique_ptr<Worker>> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(std::make_unique<Worker>([&] {
                mutex.lock();
                ++waiting;
                bool expired = false;
                while (!released && !expired) expired = !condition.timedWait(mutex, 20000);
                timedOut += expired;
                mutex.unlock();
                ++woken;
            }));
        EXPECT_TRUE(eventually([&] {
            mutex.lock();
            bool all = waiting == 3;
            mutex.unlock();
            return all;
        }));
        mutex.lock();
        released = true;
        condition.broadcast();
        mutex.unlock();
    }
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(timedOut, 0);
}

TEST(SemaphoreLockDeathTest, ReleasingALockNobodyHoldsIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each fatal exit leaves the log buffer behind: in a directory of the
    // test's own, which the re-run child finds in its environment.
    const bool parent = std::getenv("TARV_LOG_DUMP_DIR") == nullptr;
    if (parent) {
        std::string dir = ::testing::TempDir() + "semaphore-fatal-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        setenv("TARV_LOG_DUMP_DIR", dir.c_str(), 1);
    }
    struct Case {
        const char *name;
        std::function<void(Semaphore &)> op;
    };
    const Case cases[] = {
        {"v of a free lock", [](Semaphore &s) { s.v(); }},
        {"v twice after p", [](Semaphore &s) { s.p(); s.v(); s.v(); }},
        {"v twice after pr", [](Semaphore &s) { s.pr(); s.v(); s.v(); }},
        {"demote without p", [](Semaphore &s) { s.demote(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(
            {
                Semaphore lock(1, 0);
                c.op(lock);
            },
            "");
    }
    // A wait point counts its posts.
    Semaphore point(0, 0);
    point.v();
    point.v();
    EXPECT_EQ(point.value(), 2);
    point.p();
    point.p();
    EXPECT_EQ(point.value(), 0);
    if (parent) {
        std::filesystem::remove_all(std::getenv("TARV_LOG_DUMP_DIR"));
        unsetenv("TARV_LOG_DUMP_DIR");
    }
}

// A waiter that finds the wait point (or event) posted returns and destroys
// it at once; the poster must be done with it by then. The window is a few
// instructions wide, so this is a stress check for the sanitizer build,
// which sees any touch of freed memory.
TEST(SemaphoreWaitPoint, AWaiterMayDestroyItAsSoonAsItIsPosted) {
    for (int i = 0; i < 5000; ++i) {
        auto *point = new Semaphore(0, 0);
        auto *event = new Event;
        std::thread poster([point, event] {
            point->v();
            event->do_post(1);
        });
        point->p();
        delete point;
        EXPECT_EQ(event->wait(), 1);
        delete event;
        poster.join();
    }
}

}  // namespace
