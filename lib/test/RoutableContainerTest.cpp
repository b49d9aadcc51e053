/*
 * Checks that the base container's route reports failure with 0 in both directions, writes no
 * payload and leaves the items untouched.
 */
#include "lib/RoutableContainer.h"

#include <gtest/gtest.h>

#include <vector>

#include "runtime/stream/ZqStream.h"

TEST(RoutableContainerBaseTest, RoutesNothingAndFails) {
    RoutableContainerBase<std::vector<int *>> container;
    int value = 3;
    container.items.push_back(&value);
    auto out = NetRecordStream::overMemory();
    out->encode();
    EXPECT_EQ(container.route(*out), 0);
    EXPECT_TRUE(out->endofrecord(1));
    EXPECT_EQ(out->buffer().size(), 4u);  // the record mark alone
    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    // Decoding an empty record must also fail, without adding or dropping items.
    EXPECT_EQ(container.route(*in), 0);
    EXPECT_EQ(container.items.size(), 1u);
}
