// The machine lists of the daemon's step: scale-across machine lists,
// dispatch data, destination names, the master machine first and the
// dispatch-time check; and the cluster attribute's own operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schedd/TimeText.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// Exercises the machine and cluster lists a step keeps: building the machine list, clearing
// dispatch data, grouping destination names, bringing the master machine to the front and
// comparing dispatch times. A step holds its own list of machines with a Status each, and a list
// of clusters whose attributes hold a second set of machines, a state and a dispatch time. The
// helpers fill those lists, a test calls one operation, and the name helpers read the stored order
// back. Clusters are looked up in the installed configuration, so it has to exist before one is
// added to a step.
const char *const kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "west: type = cluster\n"
    "north: type = cluster\n";

using MachineSet = AttributedSet<ZqMachine, Status>;

// The caller owns the reference taken here and must release it with rel_ref("test"). Without
// scaleAcross the flags stay as createStep left them.
LmStep *newStep(bool scaleAcross) {
    installModel();
    auto *step = static_cast<LmStep *>(Step::createStep());
    step->get_ref("test");
    step->setId("h.2.0");
    if (scaleAcross) step->stepVars().flags = StepVars::SCALE_ACROSS;
    return step;
}

// Adds the cluster with the given machines (and a Status each) to the
// step; answers its attribute.
LmClusterAttribute *addCluster(LmStep &step, const char *name,
                               const std::vector<const char *> &machines) {
    step.addStepCluster(InstalledConfig::cluster(name));
    // Taking the last link relies on the cluster being new to the step: adding one that is already
    // there appends nothing, and the last link would then belong to another cluster.
    LmClusterAttribute *attribute = step.stepClusters()->associations.lastLink()->elem->attribute;
    for (const char *m : machines) {
        MachineSet::cursor_t c = nullptr;
        attribute->machines.insert_last(machine(m), c);
    }
    return attribute;
}

// Walks the links directly, so the result shows the stored order and would show a repeated machine
// twice.
std::vector<std::string> machineNames(Step::MachineStatusList &list) {
    std::vector<std::string> names;
    for (auto *link = list.associations.firstLink(); link; link = link->next)
        names.push_back(link->elem->object->name().c_str());
    return names;
}

// Uses the step's own cursor calls rather than the links. firstStepCluster sets the cursor,
// nextStepCluster moves it on, and a null cluster ends the walk.
std::vector<std::string> clusterNames(LmStep &step) {
    std::vector<std::string> names;
    LmStep::ClusterCursor c = nullptr;
    for (ZqMCluster *cluster = step.firstStepCluster(c); cluster; cluster = step.nextStepCluster(c))
        names.push_back(cluster->name().c_str());
    return names;
}

// A node whose master task's first instance runs on host.
void addMaster(Step &step, const char *host) {
    // Only the instance gets the machine. The node's machine usages and the step's machine list
    // are left alone, so a test can have a master machine that is missing from the list.
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    auto *instance = new TaskInstance;
    instance->setMachine(machine(host));
    task->instances.append(instance);
    node->tasks.append(task);
    step.nodes().append(node);
}

class LmStepMachines : public ::testing::Test {
  protected:
    // Built before each test body runs, so the cluster names resolve there.
    InstalledConfig config_{kClusters};
};

TEST_F(LmStepMachines, AScaleAcrossMachineListMergesTheClustersMachines) {
    LmStep *step = newStep(true);
    assignMachines(*step, {{"m-a", Status::STATUS_RUNNING}});
    // m-a is in the step's list before the merge and also comes with east. The pointer is kept to
    // show that the merge leaves the step's existing Status in place and does not swap in the one
    // from the cluster.
    Status *kept = step->machineStatus(machine("m-a"));
    addCluster(*step, "east", {"m-a", "m-b"});
    LmClusterAttribute *west = addCluster(*step, "west", {"m-c"});
    // A pair without a machine ends the walk of its list.
    west->machines.associations.insert_last(new MachineSet::AttributedAssociation(nullptr));
    MachineSet::cursor_t c = nullptr;
    // m-d comes after the pair without a machine, so it must be absent from the result, while m-c
    // before that pair is taken.
    west->machines.insert_last(machine("m-d"), c);
    // A pair without a status is skipped.
    LmClusterAttribute *north = addCluster(*step, "north", {});
    north->machines.associations.insert_last(
        new MachineSet::AttributedAssociation(machine("m-e"), nullptr));

    step->generateMachineList();
    // The step's own machine comes first, followed by the new ones in cluster order, and m-a
    // appears once although two lists hold it.
    EXPECT_EQ(machineNames(step->machineList()), (std::vector<std::string>{"m-a", "m-b", "m-c"}));
    EXPECT_EQ(step->machineStatus(machine("m-a")), kept);
    // The step shares the cluster's Status of each machine it took.
    EXPECT_EQ(step->machineStatus(machine("m-b")),
              step->stepClusters()
                  ->associations.firstLink()
                  ->elem->attribute->machines.associations.lastLink()
                  ->elem->attribute);
    step->rel_ref("test");
}

TEST_F(LmStepMachines, APlainMachineListComesFromTheNodesAssignments) {
    LmStep *step = newStep(false);
    auto *node = new Node;
    // m-a is assigned twice on the node, yet the generated list must hold it once, at its first
    // position.
    for (const char *m : {"m-a", "m-b", "m-a"}) {
        Node::MachineUsages::cursor_t c = nullptr;
        node->machineUsages().insert_last(machine(m), c);
    }
    step->nodes().append(node);
    addCluster(*step, "east", {"m-z"});  // not a scale-across step: ignored
    step->generateMachineList();
    EXPECT_EQ(machineNames(step->machineList()), (std::vector<std::string>{"m-a", "m-b"}));
    step->rel_ref("test");
}

TEST_F(LmStepMachines, RemovingTheDispatchDataEmptiesEveryClusterAndTheStep) {
    LmStep *step = newStep(true);
    // The step, its clusters and the master's instance all get values other than the cleared ones,
    // so each reset below can be seen.
    step->setDispatchTime(77);
    assignMachines(*step, {{"m-a", 4}});
    for (const char *name : {"east", "west"}) {
        LmClusterAttribute *attribute = addCluster(*step, name, {"m-a"});
        attribute->state = 1;
        attribute->dispatchTime = 77;
    }
    addMaster(*step, "m-a");
    step->removeDispatchData();
    EXPECT_EQ(step->machineCount(), 0);
    EXPECT_EQ(step->dispatchTime(), 0);
    // The instance itself stays in the task; only its machine is taken away.
    EXPECT_EQ(step->masterTask()->instances.first()->machine(), nullptr);
    LmStep::ClusterCursor c = nullptr;
    for (ZqMCluster *cluster = step->firstStepCluster(c); cluster;
         cluster = step->nextStepCluster(c)) {
        LmClusterAttribute *attribute = step->clusterAttribute(c);
        EXPECT_EQ(attribute->machineCount(), 0);
        EXPECT_EQ(attribute->state, 0);
        EXPECT_EQ(attribute->dispatchTime, 0);
    }
    // The clusters remain attached to the step in their order; only what their attributes hold is
    // cleared.
    EXPECT_EQ(clusterNames(*step), (std::vector<std::string>{"east", "west"}));
    step->rel_ref("test");
}

TEST_F(LmStepMachines, DestinationNamesGoOneGroupPerClusterWithMachinesOrNot) {
    LmStep *plain = newStep(false);
    assignMachines(*plain, {{"m-a", 1}, {"m-b", 1}});
    Vector<Vector<string>> names;
    plain->getStartdNodes(names);
    // A step that is not scale-across yields a single group made from its own machine list.
    ASSERT_EQ(names.size(), 1);
    EXPECT_EQ(names[0].size(), 2);
    EXPECT_TRUE(names[0][0] == "m-a" && names[0][1] == "m-b");
    plain->rel_ref("test");

    LmStep *step = newStep(true);
    addCluster(*step, "east", {"m-a", "m-b"});
    // A cluster without an attribute is skipped without using a group.
    step->getStepClusters().associations.insert_last(
        new LmStep::StepClusters::AttributedAssociation(InstalledConfig::cluster("north"),
                                                        nullptr));
    addCluster(*step, "west", {});
    // This second pair for north also bypasses addStepCluster, which adds a cluster only once.
    step->getStepClusters().associations.insert_last(
        new LmStep::StepClusters::AttributedAssociation(InstalledConfig::cluster("north"),
                                                        new LmClusterAttribute));
    MachineSet::cursor_t c = nullptr;
    step->getStepClusters().associations.lastLink()->elem->attribute->machines.insert_last(
        machine("m-c"), c);
    LogCapture log(D::HIERARCHICAL);
    Vector<Vector<string>> groups;
    step->getStartdNodes(groups);
    // Four pairs give three groups: east is 0, west is 1 and still takes a group although it is
    // empty, and the second north pair is 2. The north pair without an attribute used no number,
    // which is why the log line speaks of vector 2.
    ASSERT_EQ(groups.size(), 3);
    EXPECT_EQ(groups[0].size(), 2);
    EXPECT_EQ(groups[1].size(), 0);
    ASSERT_EQ(groups[2].size(), 1);
    EXPECT_TRUE(groups[2][0] == "m-c");
    EXPECT_TRUE(
        log.has("void LmStep::getStartdNodes(Vector<Vector<string> >&): Step h.2.0, "
                "cluster north, adding machine m-c as element 0 to vector 2.\n"));
    EXPECT_TRUE(
        log.has("void LmStep::getStartdNodes(Vector<Vector<string> >&): Step h.2.0, "
                "cluster west, machine count is 0.\n"));
    step->rel_ref("test");
}

// Two moves are checked at once: the master machine within the step's list, and the cluster that
// holds it within the cluster list. The last case shows they are independent, since m-c is missing
// from the step's list there and west still moves ahead of east.
TEST_F(LmStepMachines, TheMasterMachineComesFirstInTheStepAndInItsCluster) {
    struct Case {
        const char *name;
        std::vector<const char *> stepMachines;
        std::vector<std::string> stepOrder;
    };
    const Case cases[] = {
        {"master last", {"m-a", "m-b", "m-c"}, {"m-c", "m-a", "m-b"}},
        {"master already first", {"m-c", "m-a", "m-b"}, {"m-c", "m-a", "m-b"}},
        {"master not in the list", {"m-a", "m-b"}, {"m-a", "m-b"}},
    };
    for (const Case &c : cases) {
        LmStep *step = newStep(true);
        // One machine is assigned per call; the calls add to the list, so its order is the order
        // in the case.
        for (const char *m : c.stepMachines) assignMachines(*step, {{m, 4}});
        // Taken before the move so that the same Status object can be expected afterwards; the
        // machine must travel together with its Status.
        Status *masterStatus = step->machineStatus(machine("m-c"));
        addCluster(*step, "east", {"m-a"});
        // m-c starts as the second machine of the second cluster, so both the cluster and the
        // machine inside it have to move.
        addCluster(*step, "west", {"m-b", "m-c"});
        addMaster(*step, "m-c");
        step->moveMasterMachineToFront();
        EXPECT_EQ(machineNames(step->machineList()), c.stepOrder) << c.name;
        EXPECT_EQ(step->machineStatus(machine("m-c")), masterStatus) << c.name;
        EXPECT_EQ(clusterNames(*step), (std::vector<std::string>{"west", "east"})) << c.name;
        LmStep::ClusterCursor cursor = nullptr;
        step->firstStepCluster(cursor);
        auto *first = step->clusterAttribute(cursor)->machines.associations.firstLink();
        EXPECT_EQ(first->elem->object, machine("m-c")) << c.name;
        step->rel_ref("test");
    }
}

TEST_F(LmStepMachines, WithoutAMasterMachineNothingMoves) {
    // Both lists have the master candidate m-c at the end, so a move made by mistake would change
    // the order.
    LmStep *step = newStep(true);
    assignMachines(*step, {{"m-a", 4}, {"m-c", 4}});
    addCluster(*step, "east", {"m-a"});
    addCluster(*step, "west", {"m-c"});
    step->moveMasterMachineToFront();  // no nodes at all
    addMaster(*step, "m-c");
    // The master task and its instance exist, but the machine pointer is null. This has to end as
    // quietly as having no nodes.
    step->masterTask()->instances.first()->setMachine(nullptr);
    step->moveMasterMachineToFront();  // an instance without a machine
    EXPECT_EQ(machineNames(step->machineList()), (std::vector<std::string>{"m-a", "m-c"}));
    EXPECT_EQ(clusterNames(*step), (std::vector<std::string>{"east", "west"}));
    step->rel_ref("test");
}

TEST_F(LmStepMachines, EveryDispatchTimeMismatchIsLogged) {
    struct Case {
        const char *name;
        int64_t stepTime;
        std::vector<int64_t> clusterTimes;
        int match;
        int mismatchLines;
    };
    const Case cases[] = {
        {"no clusters", 5, {}, 1, 0},
        {"all agree", 5, {5, 5, 5}, 1, 0},
        {"two disagree", 5, {6, 5, 0}, 0, 2},
    };
    for (const Case &c : cases) {
        LmStep *step = newStep(true);
        step->setDispatchTime(c.stepTime);
        // Matched by index with clusterTimes, so a case can have at most three times.
        const char *names[] = {"east", "west", "north"};
        for (size_t i = 0; i < c.clusterTimes.size(); ++i)
            addCluster(*step, names[i], {})->dispatchTime = c.clusterTimes[i];
        LogCapture log(D::ALWAYS);
        EXPECT_EQ(step->matchingDispatchTimes(), c.match) << c.name;
        // Counts the lines to show that the check goes on through all clusters after the first
        // mismatch.
        int lines = 0;
        for (const std::string &line : log.lines())
            if (line.find("is inconsistent with the step dispatch time") != std::string::npos)
                ++lines;
        EXPECT_EQ(lines, c.mismatchLines) << c.name;
        if (c.mismatchLines) {
            // Only north's line is compared in full. Its dispatch time is 0, which is printed as
            // UNKNOWN and not as a date.
            EXPECT_TRUE(log.has(
                "int LmStep::matchingDispatchTimes(): Dispatch time (UNKNOWN) sent by cluster "
                "north for step h.2.0 is inconsistent with the step dispatch time (" +
                std::string(NLS_Time_r(5).c_str()) + ").\n"))
                << c.name;
        }
        step->rel_ref("test");
    }
}

TEST_F(LmStepMachines, StepClustersAreAddedOnceAndPreparedByTheirJobMaps) {
    LmStep *step = newStep(true);
    // The cluster list does not exist until the first cluster is added, so callers have to allow
    // for null.
    EXPECT_EQ(step->stepClusters(), nullptr);
    ZqMCluster *east = InstalledConfig::cluster("east");
    step->addStepCluster(east);
    step->addStepCluster(east);
    addCluster(*step, "west", {});
    EXPECT_EQ(clusterNames(*step), (std::vector<std::string>{"east", "west"}));
    step->markClusterStates(Step::STATE_RUNNING);
    LmStep::ClusterCursor c = nullptr;
    for (ZqMCluster *cluster = step->firstStepCluster(c); cluster;
         cluster = step->nextStepCluster(c))
        EXPECT_EQ(step->clusterAttribute(c)->state, Step::STATE_RUNNING);
    c = nullptr;
    step->nextStepCluster(c);  // an unset cursor starts at the first
    // The cursor is on east, so east alone gets a job map. It is empty, which shows that having a
    // map counts and not what is in it.
    step->clusterAttribute(c)->jobMap = std::make_unique<LmClusterAttribute::Buffer>();
    // Drops the clusters without a job map: west goes now, and east follows once its map is reset.
    step->prepareStepClusters();
    EXPECT_EQ(clusterNames(*step), (std::vector<std::string>{"east"}));
    // The cursor from before the call is still usable because east was the cluster that stayed.
    step->clusterAttribute(c)->jobMap.reset();
    step->prepareStepClusters();
    EXPECT_TRUE(clusterNames(*step).empty());
    step->rel_ref("test");
}

TEST(LmClusterAttribute, FieldsByCodeAndTheMasterMachineMove) {
    installModel();
    LmClusterAttribute attribute;
    attribute.get_ref("test");
    {
        LogCapture log(0x20082);
        // An unknown code is not fatal: fetch answers null and logs two lines, while insert of the
        // same code further down still reports 1.
        EXPECT_EQ(attribute.fetch(ZQ_Specification(41999)), nullptr);
        EXPECT_EQ(log.lines().size(), 2u);
    }
    EXPECT_EQ(attribute.insert(ZQ_StepState, Element::allocate_int(3)), 1);
    EXPECT_EQ(attribute.state, 3);
    // A negative time is stored as given, without being clamped.
    EXPECT_EQ(attribute.insert(ZQ_ClusterAttributeDispatchTime, Element::allocate_int(-5)), 1);
    EXPECT_EQ(attribute.dispatchTime, -5);
    EXPECT_EQ(attribute.insert(ZQ_Specification(41999), Element::allocate_int(1)), 1);
    // The machine set is answered itself, and survives the caller's
    // deallocation.
    Element *set = attribute.fetch(ZQ_ClusterAttributeMachines);
    // The answer is the address of the member and not a copy, so a caller's changes would reach
    // the attribute itself.
    EXPECT_EQ(set, &attribute.machines);
    set->deallocate();

    for (const char *m : {"m-a", "m-b", "m-c"}) {
        MachineSet::cursor_t c = nullptr;
        attribute.machines.insert_last(machine(m), c);
    }
    // The Status of m-c, the last machine, is remembered so that the move can be shown to carry it
    // along.
    Status *status = attribute.machines.associations.lastLink()->elem->attribute;
    EXPECT_TRUE(attribute.moveMachineToFront(machine("m-c")));
    EXPECT_EQ(attribute.machines.associations.firstLink()->elem->object, machine("m-c"));
    EXPECT_EQ(attribute.machines.associations.firstLink()->elem->attribute, status);
    EXPECT_EQ(attribute.machineCount(), 3);
    // A machine that is already in front counts as success; false means only that the machine is
    // not in the set.
    EXPECT_TRUE(attribute.moveMachineToFront(machine("m-c")));
    EXPECT_FALSE(attribute.moveMachineToFront(machine("m-zz")));
    attribute.machines.clearList();
}

}  // namespace
