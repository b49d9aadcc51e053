/*
 * Checks which nodes of a numbered sending tree count as at or below a given one, the node itself
 * included and negative numbers excluded.
 */
#include <gtest/gtest.h>

#include "schedd/StepTree.h"

namespace {
// Fan-out 2: the originator sends to 0 and 1; 0 to 2 and 3; 1 to 4 and 5;
// 2 to 6 and 7.
TEST(StepTree, ANodeSpeaksForItsSubtreeOnly) {
    // With fan-out 3, node 2 sends to 9, 10 and 11, so 11 is below it and 12 is not.
    struct Case {
        int node, top, fanout;
        bool below;
    } cases[] = {
        {0, 0, 2, true},   {2, 0, 2, true},   {3, 0, 2, true},  {6, 0, 2, true},
        {7, 2, 2, true},   {4, 1, 2, true},   {4, 0, 2, false}, {1, 0, 2, false},
        {0, 2, 2, false},  {6, 3, 2, false},  {5, 4, 2, false}, {-1, 0, 2, false},
        {3, -1, 2, false}, {9, 2, 3, true},   {11, 2, 3, true}, {12, 2, 3, false},
        {5, 0, 1, true},   {0, 5, 1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(StepTree::atOrBelow(c.node, c.top, c.fanout), c.below)
            << c.node << " under " << c.top << " fan-out " << c.fanout;
}
}  // namespace
