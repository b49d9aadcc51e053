// The machine group instance: both wire forms, what makes two alike, and
// a group's instances by name.
#include <gtest/gtest.h>

#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {
// Every compared field gets a value that the cases below can move away from, such as 64 CPUs
// against 65. A field added to the comparison needs a value here and a case there.
void fill(ZqMachineGroupInstance &m) {
    m.name = "racks.3";
    m.level = "5.1";
    m.cpus = 64;
    m.realMemory = 262144;
    m.architecture = "x86_64";
    m.opsys = "Linux";
}

TEST(MachineGroupInstance, TravelsInBothFormsAndATruncationFails) {
    ZqMachineGroupInstance m;
    fill(m);
    // The holder owns the decoded instance; copy merely points into it and ends with it.
    ElementHolder tagged(model_test::taggedRoundTrip(m));
    auto *copy = dynamic_cast<ZqMachineGroupInstance *>(tagged.get());
    ASSERT_NE(copy, nullptr);
    ZqMachineGroupInstance untagged;
    ASSERT_TRUE(model_test::untaggedRoundTrip(m, untagged));
    for (ZqMachineGroupInstance *c : {copy, &untagged}) {
        // The name is checked by itself because the similarity test ignores it and would pass with
        // the name lost.
        EXPECT_TRUE(c->name == m.name);
        EXPECT_TRUE(c->similar_machine_group_instance(m));
    }
    model_test::expectTruncationsFail(m);
}

TEST(MachineGroupInstance, AlikeMeansEveryFieldButTheName) {
    ZqMachineGroupInstance base;
    fill(base);
    struct Case {
        const char *what;
        void (*change)(ZqMachineGroupInstance &);
        bool similar;
    } cases[] = {
        {"another name", [](ZqMachineGroupInstance &m) { m.name = "racks.4"; }, true},
        {"another release", [](ZqMachineGroupInstance &m) { m.level = "5.2"; }, false},
        {"more CPUs", [](ZqMachineGroupInstance &m) { m.cpus = 65; }, false},
        {"less memory", [](ZqMachineGroupInstance &m) { m.realMemory = 1; }, false},
        {"another architecture", [](ZqMachineGroupInstance &m) { m.architecture = "ppc64"; },
         false},
        {"another system", [](ZqMachineGroupInstance &m) { m.opsys = "AIX"; }, false},
    };
    for (const Case &k : cases) {
        ZqMachineGroupInstance other;
        // Each case starts from a new copy of the base and changes one field, so a wrong answer
        // points at that field.
        other.copyFields(base);
        k.change(other);
        EXPECT_EQ(other.similar_machine_group_instance(base), k.similar) << k.what;
    }
}

TEST(MachineGroupInstance, AGroupFindsItsAlikeInstanceAndNamesNoneTwice) {
    MachineGroupInstances &group = MachineGroupInstances::of("instance_test_group");
    // Asking again for the same name gives the same group, which outlives the test. The name is
    // therefore used by this test alone, and numbering starts at 1.
    EXPECT_EQ(&MachineGroupInstances::of("instance_test_group"), &group);
    auto *held = new ZqMachineGroupInstance;
    fill(*held);
    held->name = group.generate_machine_group_instance_name();
    EXPECT_TRUE(held->name == "instance_test_group.1");
    group.add_machine_group_instance(held);
    held->add_machine("node1");
    held->add_machine("node2");
    held->add_machine("node1");
    // Three calls leave two machines, since node1 was already in.
    EXPECT_EQ(held->size(), 2);

    ZqMachineGroupInstance probe;
    fill(probe);
    ZqMachineGroupInstance *found = group.find_similar_machine_group_instance(probe);
    EXPECT_EQ(found, held);
    // The search takes a reference for its caller, which is given back here. The guard is needed
    // because a failed EXPECT_EQ does not stop the test.
    if (found) found->rel_ref("MachineGroupInstances");
    probe.cpus = 1;
    EXPECT_EQ(group.find_similar_machine_group_instance(probe), nullptr);

    group.delete_machine_group_instance(string("instance_test_group.1"));
    // This puts the CPUs back from 1 to 64, so that the miss below is due to the deletion and not
    // to a probe that differs. The held pointer is not used after the deletion.
    fill(probe);
    EXPECT_EQ(group.find_similar_machine_group_instance(probe), nullptr);
    // The number of a deleted instance is not handed out again, so the next name ends in 2.
    EXPECT_TRUE(group.generate_machine_group_instance_name() == "instance_test_group.2");
}
}  // namespace
