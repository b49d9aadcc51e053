/*
 * Checks an amount kept as one real value plus one virtual value per space, where the spaces in
 * play come from a shared VirtualSpaceContext. Connotation 0 treats the amount as what is left, so
 * the lowest space decides; connotation 1 treats it as what is used, so the highest decides. Most
 * results are compared through the string form, which shows the real value, the requirement and
 * the spaces together.
 */
#include "runtime/model/ResourceAmount.h"

#include <gtest/gtest.h>

namespace {
// Three spaces, each with the slot of its own number, current 0, last 2.
VirtualSpaceContext threeSpaces() {
    VirtualSpaceContext c;
    c.currentSpace = 0;
    c.lastSpace = 2;
    c.spaceCount = 3;
    c.slotOfSpace = {0, 1, 2};
    return c;
}

// The amount keeps a pointer to the context, so the context must outlive the returned object.
ResourceAmount<int> amounts(const VirtualSpaceContext &c, int connotation) {
    ResourceAmount<int> a(&c, 5);
    a.setAmountConnotation(static_cast<ResourceAmount<int>::_amount_connotation>(connotation));
    a.setReal(5);
    a.decreaseVirtual(2, 1, 1);
    a.decreaseVirtual(1, 2, 2);  // 5, 3, 4
    return a;
}

TEST(ResourceAmount, BoundsAndFitsOverTheSpaces) {
    const VirtualSpaceContext c = threeSpaces();
    struct Case {
        int connotation, amount, limit;
        int fits, failedSpace;
    } cases[] = {
        {0, 2, 1, 1, -1},  // 5-2, 3-2, 3-2 all at least 1
        {0, 3, 1, 0, 1},   // 3-3 < 1 in space 1
        {1, 1, 5, 0, 0},   // 5+1 > 5 at once
        {1, 0, 5, 1, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(::testing::Message() << k.connotation << " " << k.amount << " " << k.limit);
        ResourceAmount<int> a = amounts(c, k.connotation);
        // 7 is neither a space nor -1, so the check also proves that a successful test writes -1.
        int failed = 7;
        EXPECT_EQ(a.testVirtual(k.amount, k.limit, failed), k.fits);
        EXPECT_EQ(failed, k.failedSpace);
        EXPECT_EQ(a.testVirtual(k.amount, k.limit), k.fits);
    }
    // Over 5, 3, 4 the lowest is 3 and the highest is 5. The two-argument form looks at spaces 1
    // to 2 only, and the one-argument form at a single space.
    EXPECT_EQ(amounts(c, 0).getVirtual(), 3);
    EXPECT_EQ(amounts(c, 1).getVirtual(), 5);
    EXPECT_EQ(amounts(c, 0).getVirtual(1, 2), 3);
    EXPECT_EQ(amounts(c, 0).getVirtual(2), 4);
    EXPECT_STREQ(static_cast<string>(amounts(c, 0)).c_str(), "cVS:0 Real:5 Req:0 V0:5 V1:3 V2:4");
}

TEST(ResourceAmount, RealAndVirtualChanges) {
    VirtualSpaceContext c = threeSpaces();
    ResourceAmount<int> a = amounts(c, 0);
    a.setReal(8);  // every space from 0 to the last too
    EXPECT_STREQ(static_cast<string>(a).c_str(), "cVS:0 Real:8 Req:0 V0:8 V1:8 V2:8");
    // The second argument is the last space changed: the real value and spaces 0 and 1 drop from 8
    // to 6, while space 2 keeps 8.
    a.decreaseReal(2, 1);
    EXPECT_STREQ(static_cast<string>(a).c_str(), "cVS:0 Real:6 Req:0 V0:6 V1:6 V2:8");
    // The order matters. Space 2 copies 6 from space 1 before space 0 grows to 9; then space 1
    // copies that 9, giving 9, 9, 6.
    a.decreaseVirtual(1, 2, 1);  // from after to: nothing
    a.resetVirtual(2);           // from space 1
    a.increaseVirtual(3, 0, 0);
    a.resetVirtual(1);  // from space 0
    EXPECT_STREQ(static_cast<string>(a).c_str(), "cVS:0 Real:6 Req:0 V0:9 V1:9 V2:6");
    a.resetVirtual(0);  // from the real amount
    EXPECT_EQ(a.getVirtual(0), 6);
    // The amount sees this change through its pointer, with no call on the amount itself.
    c.currentSpace = 2;
    EXPECT_EQ(a.getVirtual(), 6);  // current = last: that space alone
}

TEST(ResourceAmount, RequirementsMoveTheAmountsByConnotation) {
    const VirtualSpaceContext c = threeSpaces();
    ResourceAmount<int> freeCpus = amounts(c, 0), usedCpus = amounts(c, 1);
    for (ResourceAmount<int> *a : {&freeCpus, &usedCpus}) {
        a->increaseRequirement(3);
        a->decreaseRequirement(1);
        EXPECT_EQ(a->getAmountRequirement(), 2);
        // The requirement of 2 reaches the virtual spaces twice, here and again with the real
        // change below. Free CPUs go from 5, 3, 4 to 9, 7, 8 and real to 7; used CPUs move the
        // other way, to 1, -1, 0 and real 3.
        a->increaseVirtualResourcesByRequirements();
        a->increaseRealResourcesByRequirements();
    }
    EXPECT_STREQ(static_cast<string>(freeCpus).c_str(), "cVS:0 Real:7 Req:2 V0:9 V1:7 V2:8");
    EXPECT_STREQ(static_cast<string>(usedCpus).c_str(), "cVS:0 Real:3 Req:2 V0:1 V1:-1 V2:0");
    // A negative requirement moves nothing.
    ResourceAmount<int> a = amounts(c, 0);
    // The requirement itself is kept at -4; only its bounded form stops at 0, and the four moves
    // below follow that bounded value.
    a.decreaseRequirement(4);
    EXPECT_EQ(a.getBoundedAmountRequirement(), 0);
    a.increaseVirtualResourcesByRequirements();
    a.decreaseVirtualResourcesByRequirements();
    a.increaseRealResourcesByRequirements();
    a.decreaseRealResourcesByRequirements();
    EXPECT_STREQ(static_cast<string>(a).c_str(), "cVS:0 Real:5 Req:-4 V0:5 V1:3 V2:4");
    a.resetRequirement();
    EXPECT_EQ(a.getAmountRequirement(), 0);
}
}  // namespace
