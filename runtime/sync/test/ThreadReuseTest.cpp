// Detached threads whose task has ended serve later starts, on real
// threads: the task sees a new thread's record, ids and signal mask, and a
// thread its task left changed is not used again.
#include <gtest/gtest.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "runtime/net/SemaphoreConfig.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
using namespace std::chrono_literals;

// What a task saw of its thread.
struct Seen {
    pid_t tid = 0;
    int number = 0;
    string name;
    char osName[16] = "";
    Machine *peer = nullptr;
    bool usr1Blocked = false;
    uid_t euid = 0;
    gid_t egid = 0;
    std::vector<gid_t> groups;
    size_t stackSize = 0;
    std::function<void()> change;  // what the task does to its thread
    Event done;
};

void observe(void *arg) {
    auto *s = static_cast<Seen *>(arg);
    Thread *self = Thread::origin_thread();
    s->tid = gettid();
    s->number = self->number();
    s->name = self->name();
    pthread_getname_np(pthread_self(), s->osName, sizeof s->osName);
    s->peer = self->peerMachine();
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    s->usr1Blocked = sigismember(&mask, SIGUSR1) == 1;
    s->euid = geteuid();
    s->egid = getegid();
    s->groups.resize(getgroups(0, nullptr));
    s->groups.resize(getgroups(static_cast<int>(s->groups.size()), s->groups.data()));
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *base = nullptr;
        pthread_attr_getstack(&attr, &base, &s->stackSize);
        pthread_attr_destroy(&attr);
    }
    if (s->change) s->change();
    s->done.do_post(0);
}

// Waits until the started threads have ended their tasks (a thread that
// will wait for more is on the waiting list by then).
void waitForEnds(int running) {
    while (Thread::active_thread_count() > running) std::this_thread::sleep_for(1ms);
}

// Runs one detached task to its end.
void runTask(Seen &s, const char *name, const ThreadAttrs &attrs = Thread::default_attrs) {
    int running = Thread::active_thread_count();
    ASSERT_GT(Thread::start(attrs, observe, &s, name), 0);
    s.done.wait();
    waitForEnds(running);
}

std::vector<gid_t> ownGroups() {
    std::vector<gid_t> groups(getgroups(0, nullptr));
    groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
    return groups;
}

TEST(ThreadReuse, AnEndedTasksThreadRunsTheNextStartAsANewThreadWould) {
    Seen first;
    first.change = [] {
        static char somePeer;
        Thread::origin_thread()->setPeerMachine(reinterpret_cast<Machine *>(&somePeer));
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    };
    runTask(first, "first task");
    Seen second;
    runTask(second, "second task");

    EXPECT_EQ(second.tid, first.tid);
    EXPECT_GT(second.number, first.number);
    EXPECT_EQ(second.name, "second task");
    EXPECT_STREQ(second.osName, "second task");
    EXPECT_EQ(second.peer, nullptr);
    EXPECT_FALSE(second.usr1Blocked);  // the starter's mask, not the last task's
    EXPECT_EQ(Thread::synchronize(), 0);
}

TEST(ThreadReuse, AWaitingThreadIsNotCountedAndTheLimitStillHolds) {
    Seen warm;
    runTask(warm, "warm");
    int running = Thread::active_thread_count();
    Thread::setMaxThreads(running + 1);
    Event release;
    Seen held;
    held.change = [&release] { release.wait(); };
    ASSERT_GT(Thread::start(observe, &held, "held"), 0);
    EXPECT_EQ(Thread::active_thread_count(), running + 1);
    EXPECT_EQ(Thread::start(observe, &warm, "refused"), Thread::kRefused);
    Thread::setMaxThreads(0);
    release.do_post(0);
    held.done.wait();
    waitForEnds(running);
    EXPECT_EQ(held.tid, warm.tid);
    EXPECT_EQ(Thread::active_thread_count(), running);
}

// A waiting thread serves a start only when its stack holds what the start
// asks for: one made with a small stack serves the next small start, never
// one for the default stack, and a small start takes a default one only
// when no small one waits.
TEST(ThreadReuse, AWaitingThreadServesOnlyStartsItsStackHolds) {
    pthread_attr_t attr;
    size_t defaultSize = 0;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);
    ThreadAttrs small;
    small.stackSize = 256 * 1024;
    ASSERT_LT(small.stackSize, defaultSize);

    Seen first;
    runTask(first, "small", small);
    EXPECT_GE(first.stackSize, small.stackSize);
    Seen big;
    runTask(big, "default");
    EXPECT_NE(big.tid, first.tid);
    EXPECT_GE(big.stackSize, defaultSize);
    Seen again;
    runTask(again, "small again", small);
    EXPECT_EQ(again.tid, first.tid);

    // With the small one busy, the next small start runs on a default one.
    int running = Thread::active_thread_count();
    Event started, release;
    Seen held;
    held.change = [&started, &release] {
        started.do_post(0);
        release.wait();
    };
    ASSERT_GT(Thread::start(small, observe, &held, "held"), 0);
    started.wait();
    Seen other;
    runTask(other, "small on a default one", small);
    release.do_post(0);
    held.done.wait();
    waitForEnds(running);
    EXPECT_EQ(held.tid, first.tid);
    EXPECT_NE(other.tid, first.tid);
    EXPECT_GE(other.stackSize, defaultSize);
    Seen last;
    runTask(last, "default again");
    EXPECT_NE(last.tid, first.tid);
    EXPECT_GE(last.stackSize, defaultSize);
}

// A task that leaves its thread with other ids or holding the
// configuration lock ends its thread; one that undoes what it did does not.
TEST(ThreadReuse, OnlyAThreadItsTaskLeftAsFoundServesAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    struct Case {
        const char *what;
        std::function<void()> change;
        bool reused;
    };
    const Case cases[] = {
        {"switch undone", [uid] { EffectiveUser::Scope s(uid); }, true},
        {"switch left", [uid] { ASSERT_EQ(EffectiveUser::setEuid(uid), 0); }, false},
        {"group id changed",
         [gid] { ASSERT_EQ(syscall(SYS_setresgid, -1, gid, -1), 0); }, false},
        {"supplementary groups changed",
         [gid] { ASSERT_EQ(syscall(SYS_setgroups, 1, &gid), 0); }, false},
        {"configuration lock held", [] { SemaphoreConfig::pr("test"); }, false},
    };
    const std::vector<gid_t> groups = ownGroups();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Seen changer;
        changer.change = c.change;
        runTask(changer, "changer");
        Seen next;
        runTask(next, "next");
        EXPECT_EQ(next.tid == changer.tid, c.reused);
        EXPECT_EQ(next.euid, 0u);
        EXPECT_EQ(next.egid, getegid());
        EXPECT_EQ(next.groups, groups);
    }
}

// A thread started under a switch runs under it, as a new thread inherits
// its starter's ids; the thread does not serve a later start.
TEST(ThreadReuse, AStartUnderASwitchGetsTheStartersIds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    Seen warm;
    runTask(warm, "warm");
    Seen switched;
    {
        EffectiveUser::Scope as(nobody->pw_uid);
        ASSERT_TRUE(as.ok());
        runTask(switched, "switched");
    }
    EXPECT_EQ(switched.euid, nobody->pw_uid);
    EXPECT_NE(switched.tid, warm.tid);
    Seen after;
    runTask(after, "after");
    EXPECT_EQ(after.euid, 0u);
    EXPECT_EQ(after.tid, warm.tid);
}

struct Burst {
    std::atomic<int> ran{0};
    Event release;
    std::mutex lock;
    std::set<pid_t> tids;
};

void joinBurst(void *arg) {
    auto *b = static_cast<Burst *>(arg);
    {
        std::lock_guard<std::mutex> guard(b->lock);
        b->tids.insert(gettid());
    }
    b->ran++;
    b->release.wait();
}

// Runs n tasks at once and answers the threads they ran on.
std::set<pid_t> runBurst(int n) {
    Burst b;
    int running = Thread::active_thread_count();
    std::set<int> numbers;
    for (int i = 0; i < n; ++i) {
        int number = Thread::start(joinBurst, &b, "burst");
        EXPECT_GT(number, 0);
        numbers.insert(number);
    }
    EXPECT_EQ(numbers.size(), static_cast<size_t>(n));
    EXPECT_EQ(Thread::synchronize(), 0);
    while (b.ran.load() < n) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(Thread::active_thread_count(), running + n);
    b.release.do_post(0);
    waitForEnds(running);
    return b.tids;
}

TEST(ThreadReuse, ABurstBeyondTheWaitingBoundRunsWholeAndKeepsOnlyTheBound) {
    constexpr int kBurst = 48;
    std::set<pid_t> first = runBurst(kBurst);
    ASSERT_EQ(first.size(), static_cast<size_t>(kBurst));
    std::set<pid_t> second = runBurst(kBurst);
    ASSERT_EQ(second.size(), static_cast<size_t>(kBurst));
    size_t reused = 0;
    for (pid_t tid : second) reused += first.count(tid);
    EXPECT_GE(reused, 1u);
    EXPECT_LE(reused, 32u);  // no more threads wait than the bound
}

TEST(ThreadReuseDeathTest, AProcessThatStopsStartingThreadsRefusesWithWaitingThreads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Seen warm;
            runTask(warm, "warm");
            Thread::refuseNewThreads();
            Seen refused;
            _exit(Thread::start(observe, &refused, "refused") == Thread::kRefused ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}
}  // namespace
