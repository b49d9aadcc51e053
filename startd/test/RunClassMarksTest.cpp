// The drain marks of run classes: which classes a list marks or clears,
// and that every order marks the run classes for the next report and
// refreshes the configuration time the machine reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "startd/StartdMachine.h"

namespace {
// Gives a fresh machine three run classes, sets some drained by hand, issues one drain or resume
// order and compares the classes left drained. It also checks that an order with a non-empty list
// sets the changed bit and the configuration time, while an empty list does neither.
TEST(RunClassMarks, AListDrainsOrResumesTheClassesItNames) {
    struct Case {
        const char *name;
        std::vector<const char *> drained;  // before the order
        bool drain;
        std::vector<const char *> list;
        std::vector<const char *> after;  // drained afterwards
    };
    // The word allclasses covers every class just when it comes first in the list. In second place
    // it is an ordinary name, so small and the class really called allclasses are drained and
    // large is not.
    const Case cases[] = {
        {"allclasses", {}, true, {"allclasses", "small"}, {"small", "large", "allclasses"}},
        {"allclasses second", {}, true, {"small", "allclasses"}, {"small", "allclasses"}},
        {"unknown only", {}, true, {"huge"}, {}},
        {"resume all", {"small", "large"}, false, {"allclasses"}, {}},
        {"resume one", {"small", "large"}, false, {"large"}, {"small"}},
        {"resume never drained", {}, false, {"small"}, {}},
        {"empty list", {"small"}, false, {}, {"small"}},
    };
    for (const Case &c : cases) {
        StartdMachine machine("n");
        auto policy = std::make_unique<ZqRunpolicy>();
        for (const char *name : {"small", "large", "allclasses"})
            policy->addRunclass(std::make_unique<ZqRunclass>(string(name), 1));
        // The flag is set directly rather than through an order, so this setup leaves the
        // configuration time alone.
        for (const char *name : c.drained)
            policy->get_runclass(string(name))->flags |= ZqRunclass::DRAINED;
        machine.setCurrentRunpolicy(std::move(policy));
        // Clears bits left by the setup, so one found later comes from the order.
        machine.resetChangebits();
        std::vector<string> list;
        for (const char *name : c.list) list.emplace_back(name);
        if (c.drain)
            machine.drain_class(list);
        else
            machine.resume_class(list);
        std::vector<std::string> drained;
        for (const auto &rc : machine.runPolicy()->classes)
            if (rc->flags & ZqRunclass::DRAINED) drained.push_back(rc->name.c_str());
        std::vector<std::string> expected(c.after.begin(), c.after.end());
        std::sort(drained.begin(), drained.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(drained, expected) << c.name;
        // What counts is that the list names something, not that a mark changed: an unknown class
        // or one never drained still counts as an order.
        const bool ordered = !c.list.empty();
        EXPECT_EQ(machine.changedFields().test(StartdMachine::kRunClassesChanged), ordered)
            << c.name;
        EXPECT_EQ(machine.startd_configtime() > 0, ordered) << c.name;
    }
}
}  // namespace
