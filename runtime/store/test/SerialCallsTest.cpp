#include "runtime/store/SerialCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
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
