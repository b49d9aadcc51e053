/*
 * Checks that registering a batch skips the rows the table cannot take and counts the others.
 */
#include "runtime/net/CommandTable.h"

#include <gtest/gtest.h>

namespace {

int serve(ZqStream &, Machine *, void *) {
    return 1;
}

TEST(CommandTable, RegisterCommandsCountsOnlyTheRowsItCouldRegister) {
    CommandTable table;
    table.init(10);
    // With a size of 10 the numbers run from 0 to 9: 10 and -1 are outside, 4 has no handler,
    // which leaves 3 and 9.
    const CommandRegistration rows[] = {
        {3, "Three", serve},     {10, "OutsideTheTable", serve},
        {-1, "Negative", serve}, {4, "NoHandler", nullptr},
        {9, "Nine", serve},
    };
    EXPECT_EQ(table.registerCommands(rows), 2);
    ASSERT_NE(table.find(3), nullptr);
    EXPECT_STREQ(table.find(3)->name.c_str(), "Three");
    ASSERT_NE(table.find(9), nullptr);
    EXPECT_EQ(table.find(9)->handler, &serve);
    EXPECT_EQ(table.find(4), nullptr);
}

}  // namespace
