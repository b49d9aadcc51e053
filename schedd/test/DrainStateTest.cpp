// Draining becomes drained once the daemon is idle, and only then: a
// resume or flush that comes while the step counts are taken stands.
#include <gtest/gtest.h>

#include <atomic>

#include "schedd/LmDaemon.h"

namespace {

TEST(DrainState, DrainingBecomesDrainedWhenIdleUnlessAnotherOrderCameMeanwhile) {
    struct Case {
        const char *what;
        int before;
        bool idle;
        int meanwhile;  // set while idleness is looked at; -1 for nothing
        int after;
        bool drained;
    } cases[] = {
        {"draining and idle", 2, true, -1, 1, true},
        {"draining and busy", 2, false, -1, 2, false},
        {"resumed, idle", 0, true, -1, 0, false},
        {"flushing, idle", 4, true, -1, 4, false},
        {"a resume while the counts are taken", 2, true, 0, 0, false},
        {"a flush while the counts are taken", 2, true, 3, 3, false},
    };
    for (const Case &c : cases) {
        std::atomic<int> state{c.before};
        const bool drained = LmDaemon::drainedWhenIdle(state, [&] {
            if (c.meanwhile >= 0) state = c.meanwhile;
            return c.idle;
        });
        EXPECT_EQ(drained, c.drained) << c.what;
        EXPECT_EQ(state.load(), c.after) << c.what;
    }
}

}  // namespace
