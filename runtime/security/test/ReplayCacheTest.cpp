// The replay cache on its own, with the clock passed to every call.
#include "runtime/security/ReplayCache.h"

#include <gtest/gtest.h>

#include <string>

namespace {
const std::string kNonce(16, '\x11');

TEST(ReplayCache, ANonceIsRefusedUntilItsExpiryAndForgottenAfter) {
    ReplayCache cache;
    EXPECT_TRUE(cache.firstUse("alpha", kNonce, 160, 100));
    EXPECT_FALSE(cache.firstUse("alpha", kNonce, 160, 101));
    EXPECT_FALSE(cache.firstUse("alpha", kNonce, 160, 160));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.firstUse("alpha", kNonce, 221, 161));
    EXPECT_EQ(cache.size(), 1u);
}

TEST(ReplayCache, EntriesAreKeptPerMachineAndNonce) {
    ReplayCache cache;
    std::string other = kNonce;
    other[15] = '\x12';
    EXPECT_TRUE(cache.firstUse("alpha", kNonce, 160, 100));
    EXPECT_TRUE(cache.firstUse("beta", kNonce, 160, 100));
    EXPECT_TRUE(cache.firstUse("alpha", other, 160, 100));
    // Neither part alone, nor their concatenation, stands for another key.
    EXPECT_TRUE(cache.firstUse("alph", std::string("a") + kNonce, 160, 100));
    EXPECT_TRUE(cache.firstUse("alpha", std::string(16, '\0'), 160, 100));
    EXPECT_TRUE(cache.firstUse("alpha", std::string(15, '\0'), 160, 100));
    EXPECT_FALSE(cache.firstUse("beta", kNonce, 160, 100));
    EXPECT_EQ(cache.size(), 6u);
}

TEST(ReplayCache, ExpiredEntriesGoOnTheNextCallWhateverItAsks) {
    ReplayCache cache;
    for (int i = 0; i < 100; ++i)
        EXPECT_TRUE(cache.firstUse("alpha", std::to_string(i), 100 + i, 50));
    EXPECT_EQ(cache.size(), 100u);
    // At 150 those that expired before it (100..149) go; 150..199 stay.
    EXPECT_TRUE(cache.firstUse("beta", kNonce, 300, 150));
    EXPECT_EQ(cache.size(), 51u);
    EXPECT_FALSE(cache.firstUse("alpha", "50", 300, 150));
    EXPECT_TRUE(cache.firstUse("alpha", "49", 300, 150));
    // A time going backwards forgets nothing.
    EXPECT_FALSE(cache.firstUse("alpha", "49", 300, 10));
}
}  // namespace
