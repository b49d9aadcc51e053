// The codes posted to the pool thread: a pending code stays until the
// thread takes it, except that a kill is never lost behind one.
#include <gtest/gtest.h>

#include "startd/StarterTable.h"

namespace {
using Code = StarterTable::thread_post_code;

TEST(PoolPost, APendingCodeIsServedFirstButAKillIsNeverLost) {
    struct Case {
        Code pending, posted, served;
    } cases[] = {
        {StarterTable::POST_UPDATE, StarterTable::POST_RECONFIG, StarterTable::POST_UPDATE},
        {StarterTable::POST_RECONFIG, StarterTable::POST_UPDATE, StarterTable::POST_RECONFIG},
        {StarterTable::POST_UPDATE, StarterTable::POST_KILL, StarterTable::POST_KILL},
        {StarterTable::POST_RECONFIG, StarterTable::POST_KILL, StarterTable::POST_KILL},
        {StarterTable::POST_KILL, StarterTable::POST_UPDATE, StarterTable::POST_KILL},
    };
    StarterTable table;
    for (const Case &c : cases) {
        table.postPrestarters(c.pending);
        table.postPrestarters(c.posted);
        EXPECT_EQ(table.waitForPost(), c.served) << c.pending << " then " << c.posted;
    }
    // Served codes are gone: the next post is the one served.
    table.postPrestarters(StarterTable::POST_RECONFIG);
    EXPECT_EQ(table.waitForPost(), StarterTable::POST_RECONFIG);
}
}  // namespace
