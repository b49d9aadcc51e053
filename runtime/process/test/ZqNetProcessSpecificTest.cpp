// The per-thread records of a process: made through the installed factory
// at a thread's first use, one per thread and task, gone with the thread.
#include "runtime/process/ZqNetProcessSpecific.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/sync/Semaphore.h"
#include "runtime/sync/Thread.h"

namespace {
std::atomic<int> made{0};
std::atomic<int> destroyed{0};

struct Counted : ZqNetProcessSpecific {
    ~Counted() override { ++destroyed; }
    int value = 0;
};

ZqNetProcessSpecific *makeCounted() {
    ++made;
    return new Counted;
}

class PerThreadRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = ZqNetProcessSpecific::_allocFcn;
        ZqNetProcessSpecific::_allocFcn = &makeCounted;
        made = 0;
        destroyed = 0;
    }
    void TearDown() override { ZqNetProcessSpecific::_allocFcn = saved_; }

  private:
    ZqNetProcessSpecific::AllocFcn saved_ = nullptr;
};

TEST_F(PerThreadRecord, EachThreadHasItsOwnRecordMadeOnceAndDeletedAtItsEnd) {
    ZqNetProcessSpecific *first = nullptr;
    ZqNetProcessSpecific *other = nullptr;
    std::thread a([&] {
        first = ZqNetProcessSpecific::current();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(ZqNetProcessSpecific::current(), first);
        static_cast<Counted *>(first)->value = 7;
        std::thread b([&] {
            other = ZqNetProcessSpecific::current();
            ASSERT_NE(other, nullptr);
            EXPECT_EQ(static_cast<Counted *>(other)->value, 0);
        });
        b.join();
        EXPECT_NE(other, first);
        EXPECT_EQ(static_cast<Counted *>(ZqNetProcessSpecific::current())->value, 7);
    });
    a.join();
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(destroyed.load(), 2);
}

TEST_F(PerThreadRecord, WithoutAFactoryAThreadHasNoRecordUntilOneIsInstalled) {
    ZqNetProcessSpecific::_allocFcn = nullptr;
    std::thread t([] {
        EXPECT_EQ(ZqNetProcessSpecific::current(), nullptr);
        // A factory installed afterwards serves the thread from then on.
        ZqNetProcessSpecific::_allocFcn = &makeCounted;
        EXPECT_NE(ZqNetProcessSpecific::current(), nullptr);
    });
    t.join();
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
}

// What a started task found of its record, on which thread.
struct TaskSeen {
    pid_t tid = 0;
    int valueFound = -1;
    Event done;
};

void recordTask(void *arg) {
    auto *seen = static_cast<TaskSeen *>(arg);
    seen->tid = gettid();
    auto *record = static_cast<Counted *>(ZqNetProcessSpecific::current());
    if (record) {
        seen->valueFound = record->value;
        record->value = 7;
    }
    seen->done.do_post(0);
}

// Runs one detached task to its end, its thread back among those that
// wait for the next start.
void runTask(TaskSeen &seen) {
    const int running = Thread::active_thread_count();
    ASSERT_GT(Thread::start(recordTask, &seen, "record task"), 0);
    seen.done.wait();
    while (Thread::active_thread_count() > running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(PerThreadRecord, ATaskOnAThreadThatRanAnotherFindsAFreshRecord) {
    TaskSeen first, second;
    runTask(first);
    runTask(second);
    ASSERT_EQ(second.tid, first.tid);  // the thread served the second start
    EXPECT_EQ(first.valueFound, 0);
    EXPECT_EQ(second.valueFound, 0);  // not the 7 the first task left
    EXPECT_EQ(made.load(), 2);
    EXPECT_EQ(destroyed.load(), 1);  // the first task's, on the second's first use
}

// What runs at a thread's end after its record went (a destructor of
// another per-thread object) finds none, and none is made again.
std::atomic<bool> lateFoundNone{false};
struct Late {
    ~Late() { lateFoundNone = ZqNetProcessSpecific::current() == nullptr; }
};

TEST_F(PerThreadRecord, AfterTheRecordWentAtTheThreadsEndNoneIsFound) {
    lateFoundNone = false;
    std::thread t([] {
        // Made before the record: destroyed after it.
        thread_local Late late;
        static_cast<void>(&late);
        EXPECT_NE(ZqNetProcessSpecific::current(), nullptr);
    });
    t.join();
    EXPECT_TRUE(lateFoundNone.load());
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(destroyed.load(), 1);
}
}  // namespace
