/*
 * Checks the order in which ActiveScheddList hands out public machines, and what happens to that
 * order when the list is replaced. The helpers register machines under a prefix and turn the
 * answers into standard strings for comparison. Calls to publicInTurn build on each other, so the
 * expected turns must be checked in sequence.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/ActiveScheddList.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"

namespace {

// Five registered machines named <prefix>0..4, the listed positions public.
std::vector<ZqMachine *> machines(const std::string &prefix, const std::vector<int> &publicAt) {
    std::vector<ZqMachine *> list;
    // Machines are registered by name, so each case uses its own prefix to keep its public flags
    // apart from the others.
    for (int i = 0; i < 5; ++i) list.push_back(Machine::add_machine((prefix + std::to_string(i)).c_str()));
    for (int i : publicAt) list[i]->set_public(1);
    return list;
}

std::vector<std::string> plain(const std::vector<string> &names) {
    std::vector<std::string> out;
    for (const string &n : names) out.emplace_back(n.c_str());
    return out;
}

// With positions 1 and 3 public, the first call starts at 1, the second at 3, and the third wraps
// round to 1. The case {4, 0} shows that list order counts, not the order in which machines were
// made public.
TEST(ActiveScheddList, PublicDaemonsComeInTurnEachTimeOneFurtherOn) {
    struct Case {
        const char *prefix;
        std::vector<int> publicAt;
        std::vector<std::vector<std::string>> turns;
    } cases[] = {
        {"rot-a", {1, 3}, {{"rot-a1", "rot-a3"}, {"rot-a3", "rot-a1"}, {"rot-a1", "rot-a3"}}},
        {"rot-b", {0}, {{"rot-b0"}, {"rot-b0"}}},
        {"rot-c", {4, 0}, {{"rot-c0", "rot-c4"}, {"rot-c4", "rot-c0"}, {"rot-c0", "rot-c4"}}},
        {"rot-d", {}, {{}, {}}},
    };
    for (const Case &c : cases) {
        ActiveScheddList list;
        list.set(machines(c.prefix, c.publicAt));
        for (const auto &expected : c.turns)
            EXPECT_EQ(plain(list.publicInTurn()), expected) << c.prefix;
        EXPECT_EQ(list.all().size(), 5u) << "all of them, public or not";
    }
}

TEST(ActiveScheddList, AListShorterThanTheTurnReachedStartsAtItsHead) {
    std::vector<ZqMachine *> first = machines("new-a", {1, 3});
    ActiveScheddList list;
    list.set(first);
    EXPECT_EQ(plain(list.publicInTurn()), (std::vector<std::string>{"new-a1", "new-a3"}));
    // A shorter list than the index reached: the turn starts at its head.
    list.set({first[3], first[1]});
    EXPECT_EQ(plain(list.publicInTurn()), (std::vector<std::string>{"new-a3", "new-a1"}));
    EXPECT_EQ(plain(list.all()), (std::vector<std::string>{"new-a3", "new-a1"}));
    // An empty list must give an empty turn even after earlier calls have moved the starting
    // point.
    list.set({});
    EXPECT_TRUE(list.publicInTurn().empty());
}

}  // namespace
