// The model between two processes: a writer program builds the sample job
// (two steps, their tasks, task instances, machine assignments, statuses
// and usage, the owner's credentials) and sends it over a loopback TCP
// connection; this process reads it and compares it field by field with
// the sample built here. Once with the runtime's own classes, once with a
// daemon's subclasses installed through the factory pointers, once trimmed
// by the writer's routing transaction, and once cut short.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "runtime/model/HierarchicalData.h"
#include "testing/WriterProcess.h"
#include "tests/model/ModelCompare.h"
#include "tests/model/ModelSample.h"

namespace {

using model_compare::expectSameJob;
using model_compare::expectSameMachine;

const char *const kLabel = "round trip test";

// The subclasses a daemon installs, each with a mark of its own.
class DaemonMachine : public ZqMachine {
  public:
    static ZqMachine *create() { return new DaemonMachine; }
};
class DaemonStep : public Step {
  public:
    static Step *create() { return new DaemonStep; }
};
class DaemonJob : public Job {
  public:
    static Job *create() { return new DaemonJob; }
};
class DaemonStartOrder : public JobStartOrder {
  public:
    explicit DaemonStartOrder(int orderFlag) : JobStartOrder(orderFlag) {}
    static JobStartOrder *create(int orderFlag) { return new DaemonStartOrder(orderFlag); }
};

// Each test registers the sample machines as its configuration would and
// leaves the registry and the factories as it found them.
class ModelRoundTrip : public ::testing::Test {
  protected:
    void TearDown() override {
        for (const char *name : model_sample::kMachines) Machine::remove_machine(name);
        Machine::_allocFcn = nullptr;
        Step::_allocFcn = nullptr;
        Job::_allocFcn = nullptr;
        JobStartOrder::_allocFcn = nullptr;
    }

    static void installDaemonClasses() {
        Machine::_allocFcn = DaemonMachine::create;
        Step::_allocFcn = DaemonStep::create;
        Job::_allocFcn = DaemonJob::create;
        JobStartOrder::_allocFcn = DaemonStartOrder::create;
    }

    // Reads the next record with read.
    static int nextRecord(NetRecordStream &s, const std::function<int(ZqStream &)> &read) {
        return s.skiprecord() && read(s);
    }

    // The machines the writer's records updated, checked against the
    // sample's values.
    static void expectSampleMachines() {
        for (int i = 0; i < 3; ++i) {
            ZqMachine *got = Machine::get_machine(model_sample::kMachines[i]);
            ASSERT_NE(got, nullptr);
            ZqMachine expected(model_sample::kMachines[i]);
            model_sample::fillMachine(expected, i);
            expectSameMachine(expected, *got);
        }
    }

    // Reads the three records of the full send and checks each against the
    // sample; isDaemon tells which classes the reader must have made.
    template <class JobClass, class StepClass, class OrderClass>
    void readAndCheckFullSend() {
        model_sample::registerMachines();
        WriterProcess writer(MODEL_WRITER, nullptr);
        ASSERT_GE(writer.connection(), 0);
        auto s = NetRecordStream::overDescriptor(writer.connection());
        s->decode();

        Element *tagged = nullptr;
        ASSERT_TRUE(nextRecord(*s, [&](ZqStream &z) { return Element::route_decode(z, tagged); }));
        ContextRef taggedRef(static_cast<Context *>(tagged), kLabel);
        Job *untagged = Job::createNew(kLabel);
        ASSERT_TRUE(nextRecord(*s, [&](ZqStream &z) { return untagged->routeFastPath(z); }));
        Element *order = nullptr;
        ASSERT_TRUE(nextRecord(*s, [&](ZqStream &z) { return Element::route_decode(z, order); }));
        ContextRef orderRef(static_cast<Context *>(order), kLabel);
        EXPECT_EQ(writer.exitStatus(), 0);

        expectSampleMachines();
        Job *expected = model_sample::buildJob();
        auto *taggedJob = dynamic_cast<JobClass *>(tagged);
        ASSERT_NE(taggedJob, nullptr) << "the factory made the job";
        {
            SCOPED_TRACE("tagged form");
            expectSameJob(*expected, *taggedJob);
        }
        {
            SCOPED_TRACE("untagged form");
            EXPECT_NE(dynamic_cast<JobClass *>(untagged), nullptr);
            expectSameJob(*expected, *untagged);
        }
        auto *startOrder = dynamic_cast<OrderClass *>(order);
        ASSERT_NE(startOrder, nullptr) << "the factory made the start order";
        EXPECT_EQ(std::string(startOrder->stepId.c_str()), "sched.example.42.1");
        ASSERT_NE(startOrder->job(), nullptr);
        {
            SCOPED_TRACE("start order");
            expectSameJob(*expected, *startOrder->job());
        }
        for (Job *job : {static_cast<Job *>(taggedJob), untagged, startOrder->job()}) {
            JobStep::Cursor cursor = nullptr;
            for (Step *step = job->getFirstJobStep(cursor); step;
                 step = job->getNextJobStep(cursor))
                EXPECT_NE(dynamic_cast<StepClass *>(step), nullptr) << step->id().c_str();
            Step::MachineStatusList::cursor_t mc = nullptr;
            JobStep::Cursor first = nullptr;
            ZqMachine *m = job->getFirstJobStep(first)->getFirstMachine(mc);
            // A received machine is the reader's own registered object.
            EXPECT_EQ(m, Machine::get_machine(model_sample::kMachines[0]));
        }
        untagged->rel_ref(kLabel);
        expected->rel_ref("model sample");
    }
};

TEST_F(ModelRoundTrip, EveryFieldArrivesInEveryForm) {
    readAndCheckFullSend<Job, Step, JobStartOrder>();
}

TEST_F(ModelRoundTrip, TheReaderMakesTheDaemonsSubclasses) {
    installDaemonClasses();
    readAndCheckFullSend<DaemonJob, DaemonStep, DaemonStartOrder>();
    EXPECT_NE(dynamic_cast<DaemonMachine *>(Machine::get_machine(model_sample::kMachines[1])),
              nullptr);
}

TEST_F(ModelRoundTrip, TheRoutingTransactionTrimsTheJobToOneMachineAndStep) {
    model_sample::registerMachines();
    WriterProcess writer(MODEL_WRITER, "trimmed");
    ASSERT_GE(writer.connection(), 0);
    auto s = NetRecordStream::overDescriptor(writer.connection());
    s->decode();
    Element *read = nullptr;
    ASSERT_TRUE(nextRecord(*s, [&](ZqStream &z) { return Element::route_decode(z, read); }));
    ContextRef held(static_cast<Context *>(read), kLabel);
    EXPECT_EQ(writer.exitStatus(), 0);
    auto *job = dynamic_cast<Job *>(read);
    ASSERT_NE(job, nullptr);
    EXPECT_TRUE(job->id() == "sched.example.42");
    EXPECT_TRUE(job->name() == "sample job");
    EXPECT_EQ(job->credential(), nullptr) << "left out by the specification vector";
    EXPECT_EQ(job->submittingCredential(), nullptr);
    EXPECT_EQ(job->clusterInfo(), nullptr);
    ASSERT_EQ(job->stepCount(), 1);
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    EXPECT_TRUE(step->id() == "sched.example.42.1");
    Step::MachineStatusList::cursor_t mc = nullptr;
    ZqMachine *only = step->getFirstMachine(mc);
    ASSERT_NE(only, nullptr);
    EXPECT_TRUE(only->name() == "node-b.example");
    EXPECT_EQ(step->getNextMachine(mc), nullptr);
    ASSERT_EQ(step->nodes().count(), 1) << "the node without node-b stays out";
    Node *node = step->nodes().first();
    ASSERT_EQ(node->machineUsages().associations.count(), 1);
    EXPECT_TRUE(node->machineUsages().associations.firstLink()->elem->object->name() ==
                "node-b.example");
    EXPECT_EQ(node->tasks.count(), 2);
    // The machine fields came with the one machine that was admitted.
    ZqMachine expected("node-b.example");
    model_sample::fillMachine(expected, 1);
    expectSameMachine(expected, *only);
    EXPECT_EQ(Machine::get_machine("node-a.example")->get_cpus(), 0);
}

TEST_F(ModelRoundTrip, ACutRecordFailsCleanly) {
    model_sample::registerMachines();
    WriterProcess writer(MODEL_WRITER, "truncate");
    ASSERT_GE(writer.connection(), 0);
    EXPECT_EQ(writer.exitStatus(), 0);
    auto s = NetRecordStream::overDescriptor(writer.connection());
    s->decode();
    Element *read = nullptr;
    EXPECT_FALSE(nextRecord(*s, [&](ZqStream &z) { return Element::route_decode(z, read); }));
    EXPECT_EQ(read, nullptr);
}

}  // namespace
