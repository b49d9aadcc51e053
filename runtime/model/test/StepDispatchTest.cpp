// What a dispatched step carries: its machines with their statuses, its
// nodes with their tasks, task instances and resource requirements, its
// step variables and run data; in both stream forms, and the readers'
// refusals of bad counts and foreign parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/Step.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// Serves to create a machine and to find it again: the pointer comparisons in expectFilled rely on
// a second call with the same name giving the same machine.
ZqMachine *registered(const char *name) {
    return Machine::add_machine(name);
}

// A step of two machines (statuses 4 and 1) and one node with a master
// task on the first machine and a worker task of two initiators.
void fill(Step &step) {
    step.setId("dhost.5.1");
    step.setJobType(Step::PARALLEL);
    step.setDispatchTime(1234567);
    step.setArrivalTime(1234000);
    step.setHistoryWritten(1);
    step.setJobKey(77);
    step.setLastHoldTime(10);
    step.setLastSystemHoldTime(11);
    step.setWallClockEnforcement(1);
    StepVars &vars = step.stepVars();
    vars.flags = StepVars::SCALE_ACROSS | StepVars::MPICH;
    vars.className = "long";
    vars.wallClockHard = 7200;
    vars.wallClockSoft = 3600;
    vars.smt = StepVars::SMT_NO;
    vars.nodeUsage = StepVars::NODE_SLICE_NOT_SHARED;
    vars.holdType = StepVars::SYSTEM_HOLD;
    vars.notification = 3;
    // Changes at the end of each pass, so the first machine gets RUNNING and the second PENDING.
    // Different states let the check notice statuses that were swapped between machines.
    int code = Status::STATUS_RUNNING;
    for (const char *m : {"disp-a", "disp-b"}) {
        Step::MachineStatusList::cursor_t c = nullptr;
        // The insertion leaves the cursor on the new link, whose element pairs the machine with
        // its status; the state is then set through that pairing.
        step.machineList().insert_last(registered(m), c);
        c->elem->attribute->state(code);
        code = Status::STATUS_PENDING;
    }
    auto *node = new Node;
    node->resourceReqs.append(new ZqResourceReq("RDMA", 1));
    auto *master = new Task;
    master->type = Task::MASTER;
    auto *instance = new TaskInstance;
    instance->index = 0;
    // The task instance names disp-a, while the node's machine usage below names disp-b. The test
    // that regenerates the machine list depends on this difference.
    instance->setMachine(registered("disp-a"));
    master->instances.append(instance);
    auto *worker = new Task;
    // The master task's initiators are left at the default. It counts as one, which makes three
    // for the node together with these two.
    worker->initiators = 2;
    worker->resourceReqs.append(new ZqResourceReq("cpus", 4));
    node->tasks.append(master);
    node->tasks.append(worker);
    Node::MachineUsages::cursor_t c = nullptr;
    node->machineUsages().insert_last(registered("disp-b"), c);
    c->elem->attribute->count = 3;
    c->elem->attribute->virtualAddress = "10.1.1.1";
    step.nodes().append(node);
}

// Mirrors fill value by value, so a field added there needs its check here. Machines are compared
// as pointers, which means that the reader has to resolve the names it reads to the registered
// machines.
void expectFilled(Step &copy) {
    EXPECT_TRUE(copy.id() == "dhost.5.1");
    EXPECT_EQ(copy.jobType(), Step::PARALLEL);
    EXPECT_EQ(copy.dispatchTime(), 1234567);
    EXPECT_EQ(copy.arrivalTime(), 1234000);
    EXPECT_EQ(copy.historyWritten(), 1);
    EXPECT_EQ(copy.jobKey(), 77);
    EXPECT_EQ(copy.lastHoldTime(), 10);
    EXPECT_EQ(copy.lastSystemHoldTime(), 11);
    EXPECT_EQ(copy.wallClockEnforcement(), 1);
    const StepVars &vars = copy.stepVars();
    EXPECT_EQ(vars.flags, StepVars::SCALE_ACROSS | StepVars::MPICH);
    EXPECT_TRUE(vars.className == "long");
    EXPECT_EQ(vars.wallClockHard, 7200);
    EXPECT_EQ(vars.wallClockSoft, 3600);
    EXPECT_EQ(vars.smt, StepVars::SMT_NO);
    EXPECT_EQ(vars.nodeUsage, StepVars::NODE_SLICE_NOT_SHARED);
    EXPECT_EQ(vars.holdType, StepVars::SYSTEM_HOLD);
    EXPECT_EQ(vars.notification, 3);
    ASSERT_EQ(copy.machineCount(), 2);
    // Checked for null before the state is read through it, because the lookup gives a pointer.
    ASSERT_NE(copy.machineStatus(registered("disp-a")), nullptr);
    EXPECT_EQ(copy.machineStatus(registered("disp-a"))->state(), Status::STATUS_RUNNING);
    EXPECT_EQ(copy.machineStatus(registered("disp-b"))->state(), Status::STATUS_PENDING);
    ASSERT_EQ(copy.nodes().count(), 1);
    Node *node = copy.nodes().first();
    EXPECT_EQ(node->tasks.count(), 2);
    // With argument 0 the count is 1 for the master plus 2 for the worker; with argument 1 it is
    // 2, the worker's initiators alone.
    EXPECT_EQ(node->initiatorCount(0), 3);
    EXPECT_EQ(node->initiatorCount(1), 2);
    ASSERT_NE(copy.masterTask(), nullptr);
    EXPECT_EQ(copy.masterTask()->instances.first()->machine(), registered("disp-a"));
    ASSERT_EQ(node->resourceReqs.count(), 1);
    EXPECT_TRUE(node->resourceReqs.first()->name == "RDMA");
    Node::MachineUsages::cursor_t c = nullptr;
    NodeMachineUsage *usage = node->machineUsage(registered("disp-b"), c);
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->count, 3);
    EXPECT_TRUE(usage->virtualAddress == "10.1.1.1");
}

TEST(StepDispatchTest, BothFormsCarryTheDispatchAndTheStepVariables) {
    CapturedLog quiet(0);
    Step step;
    fill(step);
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return step.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *tagged = dynamic_cast<Step *>(decoded);
    ASSERT_NE(tagged, nullptr);
    // The checks run on the decoded step under a counted reference, which is given back once they
    // are done.
    tagged->get_ref("test");
    expectFilled(*tagged);
    tagged->rel_ref("test");

    // The untagged reader fills an existing step, unlike the tagged one above, which makes its
    // own.
    Step untagged;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return step.routeFastPath(s); }),
                             [&](ZqStream &s) { return untagged.routeFastPath(s); }));
    expectFilled(untagged);
}

// The reader accepts a machine name that is not registered: the read succeeds and leaves the
// machine null, so code that uses an instance must expect that.
TEST(StepDispatchTest, AnInstanceOnAMachineNobodyRegisteredIsReadWithoutOne) {
    TaskInstance instance;
    // Built directly and not through add_machine, so the name is not in the registry when the copy
    // is read.
    ZqMachine unregistered(string("disp-unregistered"));
    // The machine lives on the stack; a reference of the test's own keeps its count above zero
    // whatever the instance gives back.
    unregistered.get_ref("test");
    instance.setMachine(&unregistered);
    TaskInstance copy;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return instance.routeFastPath(s); }),
                             [&](ZqStream &s) { return copy.routeFastPath(s); }));
    EXPECT_EQ(copy.machine(), nullptr);
    // The instance is declared before the machine and so is destroyed after it; detaching here
    // keeps it from holding a pointer to a machine that is gone.
    instance.setMachine(nullptr);
}

TEST(StepDispatchTest, GeneratingAndRemovingTheDispatch) {
    CapturedLog quiet(0);
    Step step;
    fill(step);
    // Emptied first, so that whatever the list holds afterwards came from the generation. The
    // first machine does not return, since only a task instance names it and the node's machine
    // usages do not.
    step.machineList().clearList();
    step.generateMachineList();  // from the nodes' assignments: disp-b only
    ASSERT_EQ(step.machineCount(), 1);
    EXPECT_NE(step.machineStatus(registered("disp-b")), nullptr);
    // Takes away what the dispatch added: the machine list, the dispatch time, the nodes' machine
    // usages and the machine of each task instance. The nodes, tasks and instances themselves are
    // still there.
    step.removeDispatchData();
    EXPECT_EQ(step.machineCount(), 0);
    EXPECT_EQ(step.dispatchTime(), 0);
    EXPECT_EQ(step.nodes().first()->machineUsages().associations.count(), 0);
    EXPECT_EQ(step.masterTask()->instances.first()->machine(), nullptr);
    EXPECT_EQ(step.nodes().first()->tasks.count(), 2);  // the request stays
}

// A node holds its machine usages only while it has some: one whose
// usages went writes the bytes of one that never had any.
TEST(StepDispatchTest, ANodeWithoutMachineUsagesWritesAsOneThatNeverHadThem) {
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        // Encodes a node in the form of the current pass, so the same comparisons run for both.
        auto bytesOf = [tagged](Node &node) {
            return encodeRecord(
                [&](ZqStream &s) { return tagged ? node.route(s) : node.routeFastPath(s); });
        };
        Node never, cleared;
        const std::vector<char> expected = bytesOf(never);
        Node::MachineUsages::cursor_t c = nullptr;
        cleared.machineUsages().insert_last(registered("disp-n"), c);
        // Shows that a machine usage does alter the bytes; without this, the equality after the
        // clearing could hold for a writer that left usages out.
        EXPECT_NE(bytesOf(cleared), expected);
        cleared.machineUsages().clearList();
        EXPECT_EQ(bytesOf(cleared), expected);
    }
}

TEST(StepDispatchTest, BadPartCountsAndForeignPartsFail) {
    // Tagged: a node list under its tag with a count out of range, or
    // holding a status where a node belongs.
    struct Case {
        const char *name;
        // Writes whatever is to stand after the node list's tag. It returns nonzero when the
        // writing worked, as the routing calls do, so the callers can chain it with &&.
        std::function<int(ZqStream &)> writeNodes;
    };
    const Case cases[] = {
        {"negative count",
         [](ZqStream &s) {
             int n = -1;
             return s.route(n);
         }},
        {"count above the bound",
         [](ZqStream &s) {
             int n = CountedList<Node>::kMaxCount + 1;
             return s.route(n);
         }},
        {"a status for a node",
         [](ZqStream &s) {
             // The count is right and the element is well formed; only its type is wrong for this
             // list.
             int n = 1;
             Status status;
             return s.route(n) && status.route(s);
         }},
        {"fewer nodes than counted",
         [](ZqStream &s) {
             // The end marker written after the single node stands where the second one is due, so
             // the reader meets a wrong element and not just the end of the bytes.
             int n = 2;
             Node node;
             return s.route(n) && node.route(s);
         }},
    };
    for (const Case &c : cases) {
        std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
            // A minimal step record by hand: the type, one tag with its value, and the end of the
            // context. Everything but the node list is correct, so the refusal can be put down to
            // that list.
            int type = ZQ_TYPE_STEP, tag = ZQ_StepNodes, end = ZQ_SPEC_END_OF_CONTEXT;
            return s.route(type) && s.route(tag) && c.writeNodes(s) && s.route(end);
        });
        Element *decoded = nullptr;
        EXPECT_FALSE(decodeRecord(bytes, [&](ZqStream &s) {
            return Element::route_decode(s, decoded);
        })) << c.name;
        // A failed read must not hand out a partly filled step; the caller's pointer stays null.
        EXPECT_EQ(decoded, nullptr) << c.name;
    }
}

}  // namespace
