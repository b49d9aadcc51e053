#include "regmgr/AdapterStatusTree.h"

#include <gtest/gtest.h>

namespace {
using Tree = AdapterStatusTree;

Tree::Interface iface(const std::string &machine, const std::string &address,
                      const std::string &netmask = "255.255.255.0") {
    return {machine, "en" + address.substr(address.rfind('.') + 1), address, netmask};
}

// Answers -1 for an address the tree does not hold.
int stateOf(const Tree &tree, const std::string &address) {
    Tree::Record r;
    return tree.find(address, r) ? r.state : -1;
}

// With an interval of 10, the expected counts equal (elapsed - 1) / 10 in whole numbers: 10
// seconds give 0, 11 and 20 give 1, 21 gives 2 and 31 gives 3. The count follows the time since
// the last beat and not the number of checks, as the case with checks at 11, 12 and 13 shows.
TEST(AdapterStatusTree, MissedBeatsAreCountedOncePerIntervalAndTheInterfaceGoesDownAtTheRetryCount) {
    struct Case {
        const char *what;
        int retries;
        std::vector<int64_t> checksAfter;  // seconds after the last heartbeat
        std::vector<int> missed;           // after each check
        int downAt;                        // index of the check that takes it down, -1 none
    } cases[] = {
        {"three retries: down at the third missed beat", 3, {11, 21, 31}, {1, 2, 3}, 2},
        {"a check exactly one interval after the beat is not a miss", 3, {10, 20}, {0, 1}, -1},
        {"two checks inside one interval count one miss", 3, {11, 12, 13}, {1, 1, 1}, -1},
        {"retries 0 acts as 1", 0, {11}, {1}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree;
        const int64_t t = 1000;
        ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), t), Tree::Added::Inserted);
        std::string machine;
        bool up = false;
        // This beat takes the interface out of the unknown state, so a case that never goes down
        // must end in HB_UP.
        ASSERT_TRUE(tree.heartbeat("10.1.0.5", t, machine, up));
        for (size_t i = 0; i < c.checksAfter.size(); ++i) {
            Tree::Pass pass = tree.check(t + c.checksAfter[i], 10, c.retries);
            Tree::Record r;
            ASSERT_TRUE(tree.find("10.1.0.5", r));
            EXPECT_EQ(r.missed, c.missed[i]) << "check " << i;
            // A downAt of -1 matches no index, so such a case expects an empty report from every
            // check.
            const bool wentDown = static_cast<int>(i) == c.downAt;
            EXPECT_EQ(pass.down.size(), wentDown ? 1u : 0u) << "check " << i;
            if (wentDown) {
                EXPECT_EQ(pass.down[0].machine, "m1");
                EXPECT_EQ(pass.down[0].address, "10.1.0.5");
            }
        }
        EXPECT_EQ(stateOf(tree, "10.1.0.5"), c.downAt >= 0 ? HB_DOWN : HB_UP);
    }
}

TEST(AdapterStatusTree, ADownInterfaceStaysDownUntilItsNextBeatWhichBringsItUpAtOnce) {
    Tree tree;
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), 0), Tree::Added::Inserted);
    // No beat has come yet, so the silence is counted from the time of adding, 0: 11 seconds at an
    // interval of 10 make one miss, enough at a retry count of 1.
    EXPECT_EQ(tree.check(11, 10, 1).down.size(), 1u);
    // No further report of an interface already down.
    EXPECT_TRUE(tree.check(100, 10, 1).down.empty());
    std::string machine;
    bool up = false;
    ASSERT_TRUE(tree.heartbeat("10.1.0.5", 101, machine, up));
    EXPECT_TRUE(up);
    EXPECT_EQ(machine, "m1");
    // The return value says that the address is known; the up flag says that this beat changed the
    // state.
    ASSERT_TRUE(tree.heartbeat("10.1.0.5", 102, machine, up));
    EXPECT_FALSE(up) << "an interface already up does not change again";
    Tree::Record r;
    ASSERT_TRUE(tree.find("10.1.0.5", r));
    EXPECT_EQ(r.missed, 0);
    EXPECT_EQ(r.lastHeartbeat, 102);
}

TEST(AdapterStatusTree, ASubnetGoesDownWithItsLastInterfaceOnceAndUpWithTheFirst) {
    Tree tree;
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), 0), Tree::Added::Inserted);
    ASSERT_EQ(tree.add(iface("m2", "10.1.0.6"), 0), Tree::Added::Inserted);
    ASSERT_EQ(tree.add(iface("m2", "10.2.0.6"), 0), Tree::Added::Inserted);
    std::string machine;
    bool up = false;
    // 10.1.0.6 and 10.2.0.6 keep beating; 10.1.0.5 falls silent.
    ASSERT_TRUE(tree.heartbeat("10.1.0.6", 30, machine, up));
    ASSERT_TRUE(tree.heartbeat("10.2.0.6", 30, machine, up));
    Tree::Pass pass = tree.check(31, 10, 1);
    ASSERT_EQ(pass.down.size(), 1u);
    EXPECT_TRUE(pass.subnetsDown.empty()) << "one interface of 10.1.0.0 is still up";
    Tree::Subnet s;
    ASSERT_TRUE(tree.subnet("10.1.0.0", s));
    EXPECT_EQ(s.total, 2);
    EXPECT_EQ(s.up, 1);
    EXPECT_EQ(s.down, 1);
    EXPECT_TRUE(s.isUp);
    // The whole subnet falls silent: one report of it going down.
    ASSERT_TRUE(tree.heartbeat("10.2.0.6", 60, machine, up));
    pass = tree.check(61, 10, 1);
    EXPECT_EQ(pass.subnetsDown, std::vector<std::string>{"10.1.0.0"});
    EXPECT_EQ(tree.downSubnets(), std::vector<std::string>{"10.1.0.0"});
    ASSERT_TRUE(tree.heartbeat("10.2.0.6", 199, machine, up));
    EXPECT_TRUE(tree.check(200, 10, 1).subnetsDown.empty()) << "a subnet staying down is reported once";
    // One beat brings it up; its next failure is reported again.
    ASSERT_TRUE(tree.heartbeat("10.1.0.5", 201, machine, up));
    EXPECT_TRUE(tree.downSubnets().empty());
    ASSERT_TRUE(tree.heartbeat("10.2.0.6", 399, machine, up));
    EXPECT_EQ(tree.check(400, 10, 1).subnetsDown, std::vector<std::string>{"10.1.0.0"});
}

// The refused add must leave both the record and the subnet count alone. Were the second interface
// counted, total would be 2 and the subnet could not go down with its one record.
TEST(AdapterStatusTree, AnAddressAnotherMachineHoldsIsRefusedAndCountedNowhere) {
    Tree tree;
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), 0), Tree::Added::Inserted);
    EXPECT_EQ(tree.add(iface("m2", "10.1.0.5"), 0), Tree::Added::HeldByOther);
    Tree::Record r;
    ASSERT_TRUE(tree.find("10.1.0.5", r));
    EXPECT_EQ(*r.machine, "m1");
    Tree::Subnet s;
    ASSERT_TRUE(tree.subnet("10.1.0.0", s));
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.unknown, 1);
    // So the subnet still goes down with its one real interface.
    EXPECT_EQ(tree.check(100, 10, 1).subnetsDown, std::vector<std::string>{"10.1.0.0"});
}

// The refused pairs are a zero address, an empty and a zero netmask, an empty address, plain text
// and an IPv6 address. None may leave a record behind, hence the size of 0.
TEST(AdapterStatusTree, UnusableAddressesAreNotWatchedAndUnknownSourcesChangeNothing) {
    Tree tree;
    for (const auto &[address, mask] : std::vector<std::pair<std::string, std::string>>{
             {"0.0.0.0", "255.255.255.0"}, {"10.1.0.5", ""}, {"10.1.0.5", "0.0.0.0"}, {"", "255.0.0.0"},
             {"garbage", "255.255.255.0"}, {"fe80::1", "ffff::"}})
        EXPECT_EQ(tree.add(iface("m1", address, mask), 0), Tree::Added::Invalid) << address << "/" << mask;
    EXPECT_EQ(tree.size(), 0u);
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), 0), Tree::Added::Inserted);
    std::string machine;
    bool up = false;
    EXPECT_FALSE(tree.heartbeat("10.1.0.99", 5, machine, up));
    EXPECT_EQ(stateOf(tree, "10.1.0.5"), HB_UNKNOWN);
}

TEST(AdapterStatusTree, ResetAndRemovalMoveTheSubnetCountsWithTheRecords) {
    Tree tree;
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.5"), 0), Tree::Added::Inserted);
    ASSERT_EQ(tree.add(iface("m1", "10.1.0.6"), 0), Tree::Added::Inserted);
    ASSERT_EQ(tree.add(iface("m2", "10.1.0.7"), 0), Tree::Added::Inserted);
    std::string machine;
    bool up = false;
    ASSERT_TRUE(tree.heartbeat("10.1.0.5", 1, machine, up));
    ASSERT_TRUE(tree.heartbeat("10.1.0.7", 1, machine, up));
    tree.resetAll();
    Tree::Subnet s;
    ASSERT_TRUE(tree.subnet("10.1.0.0", s));
    EXPECT_EQ(s.unknown, 3);
    EXPECT_EQ(s.up, 0);
    EXPECT_EQ(stateOf(tree, "10.1.0.5"), HB_UNKNOWN);
    // Removing the two interfaces of m1 takes the subnet's total from 3 to 1, and the one left is
    // that of m2.
    EXPECT_EQ(tree.removeMachine("m1"), 2);
    ASSERT_TRUE(tree.subnet("10.1.0.0", s));
    EXPECT_EQ(s.total, 1);
    EXPECT_EQ(s.unknown, 1);
    EXPECT_EQ(tree.statesOf("m2"), (AdapterHeartbeatField::States{{"10.1.0.7", HB_UNKNOWN}}));
    EXPECT_TRUE(tree.statesOf("m1").empty());
}
}  // namespace
