// An external scheduler's start request in its element form: read back
// with its machines, tasks, CPUs and networks; cut records fail; lists
// that do not fit together fail verify_content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/ModelTypes.h"
#include "runtime/model/RmStartJobStepParms.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {
using Parms = RmStartJobStepParms;

// The task count is given apart from the task list, so a machine can ask for tasks without naming
// them, as m2 does below with a count of 1 and no entries.
Parms::MachineEntry machine(const char *name, int count, std::vector<Parms::Task> tasks = {}) {
    Parms::MachineEntry m;
    m.name = name;
    m.taskCount = count;
    m.tasks = std::move(tasks);
    return m;
}

TEST(RmStartJobStepParmsTest, ReadBackWithMachinesTasksAndNetworks) {
    // The tagged form is read back without an object to fill, so the types are registered before
    // that.
    registerModelTypes();
    Parms parms;
    parms.stepId = "h.4.0";
    parms.wallClockEnforced = 1;
    parms.partitionId = "p7";
    // The machines are deliberately uneven: two tasks of which one has no CPUs, then no named
    // tasks, then one task. The reader can only regroup them if the counts match, here two, none
    // and one CPU for tasks 0, 1 and 2.
    parms.addMachine(machine("m1", 2, {{0, {0, 1}}, {1, {}}}));
    parms.addMachine(machine("m2", 1));
    parms.addMachine(machine("m3", 1, {{2, {5}}}));
    // The first value needs more than 32 bits, so it shows that the full width is kept.
    parms.addNetwork({int64_t{1} << 40, 3, "net0", 1, 2});
    ASSERT_TRUE(parms.verify_content());
    ElementHolder back(model_test::taggedRoundTrip(parms));
    auto *copy = dynamic_cast<Parms *>(back.get());
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(copy->verify_content());
    EXPECT_TRUE(copy->stepId == "h.4.0");
    EXPECT_EQ(copy->wallClockEnforced, 1);
    EXPECT_TRUE(copy->partitionId == "p7");
    const std::vector<Parms::MachineEntry> m = copy->machines();
    // The sizes are asserted before the entries are indexed; a short list would otherwise be read
    // past its end.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE(m[0].name == "m1");
    EXPECT_EQ(m[0].taskCount, 2);
    ASSERT_EQ(m[0].tasks.size(), 2u);
    EXPECT_EQ(m[0].tasks[0].cpus, (std::vector<int>{0, 1}));
    EXPECT_EQ(m[0].tasks[1].id, 1);
    EXPECT_TRUE(m[0].tasks[1].cpus.empty());
    EXPECT_TRUE(m[1].tasks.empty());
    ASSERT_EQ(m[2].tasks.size(), 1u);
    EXPECT_EQ(m[2].tasks[0].id, 2);
    EXPECT_EQ(m[2].tasks[0].cpus, std::vector<int>{5});
    const std::vector<Parms::NetworkEntry> n = copy->networks();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].first, int64_t{1} << 40);
    EXPECT_EQ(n[0].second, 3);
    EXPECT_TRUE(n[0].name == "net0");
    EXPECT_EQ(n[0].flag, 1);
    EXPECT_EQ(n[0].mode, 2);
    model_test::expectEveryTruncationFails(
        model_test::encodeRecord([&](ZqStream &s) { return parms.route(s); }),
        [](ZqStream &s) {
            // Reset to null for each cut, so every attempt has to make its own element.
            Element *e = nullptr;
            const int ok = Element::route_decode(s, e);
            // A read can fail after the element was made, so it is released whatever the result.
            if (e) e->deallocate();
            return ok;
        });
}

// Each list a request can carry, set out of step with the others.
TEST(RmStartJobStepParmsTest, ListsThatDoNotFitTogetherAreRefused) {
    registerModelTypes();
    // Wraps plain ints in an array element, the form in which insert takes a list field.
    auto ints = [](std::vector<int> v) {
        std::vector<Element *> items;
        for (int i : v) items.push_back(Element::allocate_int(i));
        return Element::allocate_array(std::move(items));
    };
    // Each value replaces one list of a request with two machines of one task and one CPU each.
    // For example, CPU counts {2, 2} ask for four CPUs where two are listed, and task machines {0,
    // 2} point past the last machine, whose index is 1.
    struct Case {
        const char *name;
        ZQ_Specification field;
        std::vector<int> value;
    } cases[] = {
        {"a task count missing", ZQ_RmStartMachineTaskCounts, {1}},
        {"a machine of no tasks", ZQ_RmStartMachineTaskCounts, {1, 0}},
        {"a task on no listed machine", ZQ_RmStartTaskMachines, {0, 2}},
        {"tasks out of machine order", ZQ_RmStartTaskMachines, {1, 0}},
        {"a task id missing", ZQ_RmStartTaskIds, {0}},
        {"more CPUs named than given", ZQ_RmStartTaskCpuCounts, {2, 2}},
        {"a negative CPU count", ZQ_RmStartTaskCpuCounts, {-1, 2}},
        {"a negative CPU", ZQ_RmStartCpus, {0, -3}},
        {"a network field missing", ZQ_RmStartNetworkFlags, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Parms parms;
        parms.stepId = "h.1.0";
        parms.addMachine(machine("m1", 1, {{0, {0}}}));
        parms.addMachine(machine("m2", 1, {{1, {1}}}));
        parms.addNetwork({1, 2, "net0", 0, 0});
        // Proves that the request was good before the change, so the refusal below comes from the
        // replaced list alone.
        ASSERT_TRUE(parms.verify_content());
        // insert accepts the list as it stands and returns 1; the lists are compared with each
        // other only in verify_content.
        ASSERT_EQ(parms.insert(c.field, ints(c.value)), 1);
        EXPECT_FALSE(parms.verify_content());
    }
    // The machine is acceptable here, which leaves the unset step id as the reason for the
    // refusal.
    Parms noId;
    noId.addMachine(machine("m1", 1));
    EXPECT_FALSE(noId.verify_content());
}
}  // namespace
