#include "runtime/store/SerialCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

// Many threads at once, many calls each: no two calls ever run at the same
// time, every call runs once, and each caller gets its own call's result
// and errno back, whichever thread ran it (a call that another thread runs
// writes to its caller's stack). Calls that fail and calls that succeed
// are mixed, so that one caller's errno never leaks into another's answer.
TEST(SerialCalls, EachCallRunsOnceAloneAndAnswersItsOwnCaller) {
    constexpr int kThreads = 32;
    constexpr int kCalls = 200;
    SerialCalls calls;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int mine = t * kCalls + i;
                const bool fails = mine % 3 == 0;
                int ran = 0;
                errno = 0;
                const int rc = calls.run([&] {
                    if (inside.fetch_add(1) != 0) ++overlaps;
                    ++ran;
                    inside.fetch_sub(1);
                    if (fails) errno = EIO;
                    return fails ? -1 : mine;
                });
                const int error = errno;
                if (ran != 1 || rc != (fails ? -1 : mine) || error != (fails ? EIO : 0)) ++wrong;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
}

// A call that throws, run for its caller by another thread: the caller
// gets what it threw, the others their answers, and the turn goes on.
// The two calls that came while the turn was held ran as one batch, on the
// thread of whichever came first.
TEST(SerialCalls, WhatACallThrowsReachesItsOwnCallerAndTheTurnGoesOn) {
    SerialCalls calls;
    std::atomic<bool> holding{false};
    std::thread::id throwerThread, otherThread;
    auto holder = std::async(std::launch::async, [&] {
        return calls.run([&] {
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return 1;
        });
    });
    while (!holding) std::this_thread::yield();
    auto thrower = std::async(std::launch::async, [&] {
        return calls.run([&]() -> int {
            throwerThread = std::this_thread::get_id();
            throw std::runtime_error("no file");
        });
    });
    auto other = std::async(std::launch::async, [&] {
        return calls.run([&] {
            otherThread = std::this_thread::get_id();
            return 7;
        });
    });
    EXPECT_EQ(holder.get(), 1);
    EXPECT_THROW(thrower.get(), std::runtime_error);
    EXPECT_EQ(other.get(), 7);
    EXPECT_EQ(otherThread, throwerThread);
    EXPECT_EQ(calls.run([] { return 8; }), 8);
}
