// What the routing transaction of the calling thread lets out of a model
// object: its enableRoute picks the parts (steps, machines, nodes, tasks)
// in both forms, and its specification vector picks the fields of the job
// model in the tagged form.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <vector>

#include "lib/Vector.h"
#include "runtime/model/Job.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/model/test/ModelTestSupport.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// A transaction whose answers each test sets. By default it admits every element and offers no
// vector; withVector makes it hand out the wanted list, which holds no codes until a test inserts
// some.
class Filter : public TransAction {
  public:
    std::function<int(Element *)> admit = [](Element *) { return 1; };
    Vector<int> wanted{0, 5};
    bool withVector = false;

    int enableRoute(Element *e) override { return admit(e); }
    Vector<int> *specificationVector() override { return withVector ? &wanted : nullptr; }
    void do_command() override {}
};

// Makes the filter the calling thread's routing transaction for the scope.
class Routing {
  public:
    // The earlier transaction is saved before the new one is set, so the destructor restores it
    // even when a scope is left early by a failed ASSERT.
    explicit Routing(TransAction *t) : saved_(Thread::origin_thread()->currentTransaction()) {
        Thread::origin_thread()->setCurrentTransaction(t);
    }
    ~Routing() { Thread::origin_thread()->setCurrentTransaction(saved_); }

  private:
    TransAction *saved_;
};

TEST(RouteFilterTest, WithoutATransactionOrAVectorEverythingGoes) {
    Step step;
    // With no transaction on the thread, both questions below are answered with yes.
    EXPECT_EQ(routingTransaction(), nullptr);
    EXPECT_TRUE(routeAdmits(&step));
    EXPECT_TRUE(routeWants(ZQ_StepState));
    Filter filter;
    filter.admit = [](Element *e) { return e->sub_type() != ZQ_TYPE_STEP; };
    Routing routing(&filter);
    EXPECT_EQ(routingTransaction(), &filter);
    EXPECT_FALSE(routeAdmits(&step));
    EXPECT_TRUE(routeWants(ZQ_StepState)) << "no vector";
    filter.withVector = true;
    EXPECT_TRUE(routeWants(ZQ_StepState)) << "an empty vector";
    // The first code turns the vector into a selection: until then an empty vector wants
    // everything, and from here on a field that is not listed is held back.
    filter.wanted.insert(ZQ_StepId);
    EXPECT_TRUE(routeWants(ZQ_StepId));
    EXPECT_FALSE(routeWants(ZQ_StepState));
}

// Gives job h.5 with running steps 0 to 2. The caller owns the reference labelled "test" and must
// release it under that label.
Job *jobOfThreeSteps() {
    Job *job = Job::createNew("test");
    job->setScheddHost("h");
    job->setNumber(5);
    // Keeps what the state changes would log out of the test output until the function returns.
    CapturedLog quiet(0);
    for (int i = 0; i < 3; ++i) {
        auto *step = new Step;
        step->setNumber(i);
        step->state(Step::STATE_RUNNING);
        job->addStep(step);
    }
    return job;
}

TEST(RouteFilterTest, OnlyTheAdmittedStepsGoOutAndAreCounted) {
    Job *job = jobOfThreeSteps();
    Filter filter;
    filter.admit = [](Element *e) {
        // Elements that are not steps must be admitted, since the filter may be asked about more
        // than steps. Of the three steps only number 1 passes.
        return e->sub_type() != ZQ_TYPE_STEP || static_cast<Step *>(e)->number() == 1;
    };
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        std::vector<char> bytes;
        {
            // The filter covers only the writing; the bytes are read back after it has been taken
            // off the thread.
            Routing routing(&filter);
            bytes = encodeRecord(
                [&](ZqStream &s) { return tagged ? job->route(s) : job->routeFastPath(s); });
        }
        Job copy;
        // With a pointer to an existing object, route_decode fills that object instead of
        // supplying a new one.
        Element *into = &copy;
        ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) {
            return tagged ? Element::route_decode(s, into) : copy.routeFastPath(s);
        }));
        // The written count has to be that of the admitted steps. A count of 3 followed by a
        // single step would leave the reader looking for two more.
        ASSERT_EQ(copy.stepCount(), 1);
        JobStep::Cursor cursor = nullptr;
        // The step keeps its own number and id, although it is now the only one in the copy.
        EXPECT_TRUE(copy.getFirstJobStep(cursor)->id() == "h.5.1");
    }
    job->rel_ref("test");
}

TEST(RouteFilterTest, TheVectorPicksTheFieldsOfTheTaggedForm) {
    Step step;
    {
        CapturedLog quiet(0);
        step.setId("h.5.0");
        step.state(Step::STATE_RUNNING);
    }
    // This value, the class name and the node are set but not listed below, so the copy can show
    // that they stayed behind.
    step.setCompletionCode(9);
    step.stepVars().className = "long";
    step.stepVars().setAccount("a1");
    step.nodes().append(new Node);
    Filter filter;
    filter.withVector = true;
    // The list names both the group of step variables and one field inside it. The selection
    // applies inside the group too: the account goes out and the class name does not.
    for (int code : {ZQ_StepId, ZQ_StepVariables, ZQ_StepVarsAccount}) filter.wanted.insert(code);
    std::vector<char> bytes;
    {
        Routing routing(&filter);
        bytes = encodeRecord([&](ZqStream &s) { return step.route(s); });
    }
    Step copy;
    Element *into = &copy;
    ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, into); }));
    EXPECT_TRUE(copy.id() == "h.5.0");
    // The state that was set is RUNNING; the copy keeps the IDLE of a new step because the field
    // never arrived.
    EXPECT_EQ(copy.state(), Step::STATE_IDLE) << "not asked for";
    EXPECT_EQ(copy.completionCode(), 0);
    EXPECT_TRUE(copy.stepVars().account() == "a1");
    EXPECT_TRUE(copy.stepVars().className.empty());
    EXPECT_EQ(copy.nodes().count(), 0) << "the nodes tag was not asked for";
}

TEST(RouteFilterTest, PartsListsAndMachineListsCountOnlyWhatGoesOut) {
    ZqMachine *kept = Machine::add_machine("filter-kept");
    ZqMachine *dropped = Machine::add_machine("filter-dropped");
    Step step;
    // The machines go in as dropped, kept, but the nodes below as kept, dropped. A writer that
    // simply took the first entry of each list would fail on one of them.
    for (ZqMachine *m : {dropped, kept}) {
        Step::MachineStatusList::cursor_t c = nullptr;
        step.machineList().insert_last(m, c);
    }
    for (ZqMachine *m : {kept, dropped}) {
        auto *node = new Node;
        Node::MachineUsages::cursor_t c = nullptr;
        node->machineUsages().insert_last(m, c);
        node->tasks.append(new Task);
        step.nodes().append(node);
    }
    Filter filter;
    filter.admit = [&](Element *e) {
        // Machines are compared by address, so exactly one object passes.
        if (e->sub_type() == ZQ_TYPE_MACHINE) return static_cast<int>(e == kept);
        if (e->sub_type() != ZQ_TYPE_NODE) return 1;
        // A node is judged by the first machine it uses, so every node routed under this filter
        // must have at least one. The step and the tasks pass through the line before.
        return static_cast<Node *>(e)->machineUsages().associations.firstLink()->elem->object ==
                       kept
                   ? 1
                   : 0;
    };
    // The same call gives 1 here and 0 inside the routing scope below: the answer depends on the
    // calling thread's transaction, not on the machine.
    EXPECT_EQ(dropped->enableRoute(), 1);
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        std::vector<char> bytes;
        {
            Routing routing(&filter);
            EXPECT_EQ(dropped->enableRoute(), 0);
            bytes = encodeRecord(
                [&](ZqStream &s) { return tagged ? step.route(s) : step.routeFastPath(s); });
        }
        Step copy;
        Element *into = &copy;
        ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) {
            return tagged ? Element::route_decode(s, into) : copy.routeFastPath(s);
        }));
        ASSERT_EQ(copy.machineCount(), 1);
        Step::MachineStatusList::cursor_t c = nullptr;
        // The copy refers to the very same machine object, not to a new one of that name.
        EXPECT_EQ(copy.getFirstMachine(c), kept);
        ASSERT_EQ(copy.nodes().count(), 1);
        // The admitted node brings its task along, so filtering a node does not disturb what
        // follows it on the stream.
        EXPECT_EQ(copy.nodes().first()->tasks.count(), 1);
    }
    // The step's lists still refer to the machines, so they are emptied before the machines are
    // removed.
    step.machineList().clearList();
    step.nodes().clear();
    Machine::remove_machine("filter-kept");
    Machine::remove_machine("filter-dropped");
}

TEST(RouteFilterTest, JobQueueRecordsAreNeverFiltered) {
    ZqMachine *m = Machine::add_machine("filter-queue");
    Step step;
    step.setId("h.6.0");
    step.setCompletionCode(4);
    Step::MachineStatusList::cursor_t c = nullptr;
    step.machineList().insert_last(m, c);
    step.nodes().append(new Node);
    Filter filter;
    // This filter refuses every element and wants only the step id, so whatever else arrives in
    // the copy shows that the filter was not applied.
    filter.admit = [](Element *) { return 0; };
    filter.withVector = true;
    filter.wanted.insert(ZQ_StepId);
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        std::vector<char> bytes;
        {
            Routing routing(&filter);
            bytes = encodeRecord([&](ZqStream &s) {
                // The context is set on the stream before the step is written, since it is what
                // marks the record as one for the job queue.
                s.routeContext = RouteContext::JOB_QUEUE;
                return tagged ? step.route(s) : step.routeFastPath(s);
            });
            // Writing such a record must leave the thread's transaction as it was, so that later
            // records are filtered again.
            EXPECT_EQ(routingTransaction(), &filter) << "the scope ends with the record";
        }
        Step copy;
        Element *into = &copy;
        ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) {
            return tagged ? Element::route_decode(s, into) : copy.routeFastPath(s);
        }));
        // The completion code is not in the vector, and the machine and node were refused by
        // admit, yet all three arrive in both forms.
        EXPECT_EQ(copy.completionCode(), 4);
        EXPECT_EQ(copy.machineCount(), 1);
        EXPECT_EQ(copy.nodes().count(), 1);
    }
    // As above, the list is emptied before the machine it refers to is removed.
    step.machineList().clearList();
    Machine::remove_machine("filter-queue");
}

}  // namespace
