// The step record's machines: the per-machine step queues by status code,
// the indexed forms and their failures, the machine array, the primary
// machine, and the outbound transactions held for the step.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/net/MachineQueue.h"
#include "runtime/net/TransAction.h"
#include "schedd/OutboundStepTransAction.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// The same text makeJob passes to get_ref, so the job's reference is taken and released under one
// name.
const char *const kLabel = "test";

// Counts how often the record stands on the machine's queues, so a step queued twice shows as 2
// rather than as a plain yes. The callback captures nothing and therefore reaches its target and
// its tally through statics; these are per thread, and both are reset before each scan.
int queuedOn(ScheddMachine *m, ScheddStep *record) {
    static thread_local ScheddStep *wanted;
    static thread_local int found;
    wanted = record;
    found = 0;
    m->scanQueuedSteps([](ScheddStep *s) { found += s == wanted; });
    return found;
}

class StepRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        installModel();
        job_ = makeJob("shost", 1, {Step::STATE_RUNNING});
        JobStep::Cursor cursor = nullptr;
        step_ = static_cast<LmStep *>(job_->getFirstJobStep(cursor));
    }
    // The record goes before the job, because it was built on a step that belongs to the job.
    // Tests that never call makeRecord leave record_ null and release only the job.
    void TearDown() override {
        if (record_) record_->rel_stepRef(kLabel);
        job_->rel_ref(kLabel);
    }
    // Machines must be assigned before this call, since the constructor builds the machine array
    // and the queue entries from the step's list as it stands then. The reference taken here is
    // the 1 in every later refCount. Call it once per test: TearDown releases only the last record
    // made.
    ScheddStep *makeRecord() {
        record_ = new ScheddStep(step_);
        record_->get_stepRef(kLabel);
        return record_;
    }

    LmJob *job_ = nullptr;
    LmStep *step_ = nullptr;
    ScheddStep *record_ = nullptr;
};

// Runs every code from 0 to 23 through enqueueStep and sorts it into one of three outcomes. Code 4
// answers 4 and queues the step once; code 11 answers 11 and queues nothing; code 3 is in neither
// list, so the status keeps STATUS_STARTED and that is the answer.
TEST_F(StepRecord, EachStatusCodeQueuesTheStepOrOnlySetsTheStatusOrDoesNothing) {
    assignMachines(*step_, {{"s-a", Status::STATUS_IDLE}});
    ScheddStep *r = makeRecord();
    ScheddMachine *m = machine("s-a");
    Status *s = step_->machineStatus(m);
    const std::vector<int> queued = {1, 2, 4, 6, 7, 8, 10, 14, 18, 19, 20};
    const std::vector<int> statusOnly = {0, 11, 13};
    for (int code = 0; code <= 23; ++code) {
        r->requeueStep(m, s, Status::STATUS_STARTED);  // a code that does neither
        ASSERT_EQ(s->state(), 0);                      // dequeued first: the status went back to 0
        // Set by hand so that a code which does nothing can be told from code 0, which does set
        // the status. Had the status stayed at 0, both would end the same way.
        s->state(Status::STATUS_STARTED);
        const bool isQueued = std::find(queued.begin(), queued.end(), code) != queued.end();
        const bool setsStatus =
            isQueued || std::find(statusOnly.begin(), statusOnly.end(), code) != statusOnly.end();
        const int answer = r->enqueueStep(m, s, code);
        EXPECT_EQ(answer, setsStatus ? code : Status::STATUS_STARTED) << code;
        EXPECT_EQ(s->state(), answer) << code;
        EXPECT_EQ(queuedOn(m, r), isQueued ? 1 : 0) << code;
        // Takes the step off again whatever the code did, so the next round starts from an empty
        // queue.
        r->dequeueStep(m, s);
        EXPECT_EQ(queuedOn(m, r), 0) << code;
    }
    // Back to the fixture's own reference: each queue entry made in the loop gave up the one it
    // held.
    EXPECT_EQ(r->refCount(), 1);
}

TEST_F(StepRecord, AQueuedStepHoldsOneReferencePerMachineQueue) {
    assignMachines(*step_, {{"s-a", 0}, {"s-b", 0}});
    ScheddStep *r = makeRecord();
    r->requeueStep(0, Status::STATUS_RUNNING);
    r->requeueStep(1, Status::STATUS_PENDING);
    // One reference from makeRecord and one for each of the two machines whose queue holds the
    // step.
    EXPECT_EQ(r->refCount(), 3);
    r->requeueStep(0, Status::STATUS_STARTING);  // moves within the queue of s-a
    EXPECT_EQ(queuedOn(machine("s-a"), r), 1);
    EXPECT_EQ(r->refCount(), 3);
    r->requeueStep(1, Status::STATUS_COMPLETED);  // leaves the queue of s-b
    EXPECT_EQ(queuedOn(machine("s-b"), r), 0);
    EXPECT_EQ(r->refCount(), 2);
    // Dequeuing also puts the machine's status back to idle, and drops the last queue reference.
    r->dequeueStep(0);
    EXPECT_EQ(step_->machineStatus(machine("s-a"))->state(), Status::STATUS_IDLE);
    EXPECT_EQ(r->refCount(), 1);
}

// Three ways an index can fail: 3 lies past the end of the array, -1 lies before it, and 0 names a
// machine for which the step no longer has a Status. All give kNoMachineStatus, but the log text
// tells a missing machine from a missing Status.
TEST_F(StepRecord, IndexedFormsWithoutAMachineOrAStatusOnlyLog) {
    assignMachines(*step_, {{"s-a", 0}});
    ScheddStep *r = makeRecord();
    // s-a leaves the step's machine list, but the record still names it.
    step_->machineList().clearList();
    LogCapture log(D::ALWAYS);
    EXPECT_EQ(r->enqueueStep(3, Status::STATUS_RUNNING), ScheddStep::kNoMachineStatus);
    EXPECT_EQ(r->enqueueStep(-1, Status::STATUS_RUNNING), ScheddStep::kNoMachineStatus);
    EXPECT_EQ(r->enqueueStep(0, Status::STATUS_RUNNING), ScheddStep::kNoMachineStatus);
    EXPECT_EQ(r->requeueStep(0, Status::STATUS_RUNNING), ScheddStep::kNoMachineStatus);
    r->dequeueStep(3);
    r->dequeueStep(0);
    EXPECT_TRUE(log.has(
        "enqueueStep: Unable to find machine object, index(3) for non-idle step shost.1.0.\n"));
    EXPECT_TRUE(
        log.has("enqueueStep: Status requested for machine s-a (index(0) not allocated to "
                "step shost.1.0.\n"));
    EXPECT_TRUE(
        log.has("dequeueStep: Unable to find machine object, index(3) for step "
                "shost.1.0.\n"));
    EXPECT_TRUE(
        log.has("dequeueStep: Status requested for machine s-a (index(0) not allocated to "
                "step shost.1.0.\n"));
    // The failed calls left no trace: no queue entry, and no reference beyond the fixture's.
    EXPECT_EQ(queuedOn(machine("s-a"), r), 0);
    EXPECT_EQ(r->refCount(), 1);
}

TEST_F(StepRecord, ARecordBuiltFromAStoredStepStandsOnItsMachinesQueuesAgain) {
    assignMachines(*step_, {{"s-a", Status::STATUS_RUNNING},
                            {"s-b", Status::STATUS_COMPLETED},
                            {"s-c", Status::STATUS_PENDING}});
    // Opened before makeRecord because the expected createMachineList line is written while the
    // record is being constructed.
    LogCapture log(0x18000);
    ScheddStep *r = makeRecord();
    EXPECT_EQ(r->machineCount(), 3);
    EXPECT_EQ(r->machine(0), machine("s-a"));
    EXPECT_EQ(r->machine(2), machine("s-c"));
    EXPECT_EQ(r->machine(3), nullptr);
    EXPECT_EQ(queuedOn(machine("s-a"), r), 1);
    EXPECT_EQ(queuedOn(machine("s-b"), r), 0);
    EXPECT_EQ(queuedOn(machine("s-c"), r), 1);
    // The fixture's reference plus those of s-a and s-c. The completed status on s-b puts the step
    // on no queue, so it adds none.
    EXPECT_EQ(r->refCount(), 3);
    EXPECT_TRUE(log.has("createMachineList: Step shost.1.0 on s-b.\n"));
    // The previous code survives a status that is enqueued with its own.
    EXPECT_EQ(step_->machineStatus(machine("s-a"))->previousState(), Status::STATUS_IDLE);
    // Both queue references must go before TearDown; otherwise its single release would leave the
    // record alive and still queued on s-a and s-c. Index 1 was never queued.
    r->dequeueStep(0);
    r->dequeueStep(2);
}

// The reject index, the flags and the status slot are first given values that differ from their
// reset ones, so that the rebuild is seen to clear them. assignMachines appends, so the second
// call makes three machines of two and s-c lands at index 2.
TEST_F(StepRecord, TheMachineArrayIsRebuiltAndTheRejectIndexReset) {
    assignMachines(*step_, {{"s-a", 0}, {"s-b", 0}});
    ScheddStep *r = makeRecord();
    r->rejectMachineIndex = 1;
    r->setMachineFlags(1, 5);
    r->setMachineStatusSlot(0, step_->machineStatus(machine("s-a")));
    assignMachines(*step_, {{"s-c", 0}});
    r->createMachineList();
    EXPECT_EQ(r->rejectMachineIndex, -1);
    EXPECT_EQ(r->machineCount(), 3);
    EXPECT_EQ(r->machine(2), machine("s-c"));
    EXPECT_EQ(r->machineFlags(1), 0);
    EXPECT_EQ(r->machineStatusSlot(0), nullptr);
}

// For a batch job the master task's first instance decides, whatever its index: p-b with index 1
// wins over p-c with index 0. For an interactive job the task type is ignored and the first
// instance with index 0 decides, so the search passes p-b (1) and p-a (2) and stops at p-c.
TEST_F(StepRecord, ThePrimaryMachineIsTheMastersOrForAnInteractiveJobInstanceZeros) {
    struct Instance {
        int index;
        const char *host;
    };
    struct TaskShape {
        int type;
        std::vector<Instance> instances;
    };
    struct Case {
        const char *name;
        int kind;
        std::vector<TaskShape> tasks;
        // Null where the step is expected to have no primary machine.
        const char *primary;
    };
    const Case cases[] = {
        {"batch: the master's first instance",
         Job::BATCH,
         {{0, {{0, "p-a"}}}, {Task::MASTER, {{1, "p-b"}, {0, "p-c"}}}},
         "p-b"},
        {"batch: a master without instances",
         Job::BATCH,
         {{Task::MASTER, {}}, {0, {{0, "p-a"}}}},
         nullptr},
        {"batch: no master", Job::BATCH, {{0, {{0, "p-a"}}}}, nullptr},
        {"interactive: the first instance 0",
         Job::INTERACTIVE,
         {{Task::MASTER, {{1, "p-b"}}}, {0, {{2, "p-a"}, {0, "p-c"}}}},
         "p-c"},
        {"interactive: no instance 0", Job::INTERACTIVE, {{Task::MASTER, {{1, "p-b"}}}}, nullptr},
    };
    for (const Case &c : cases) {
        LmJob *job = makeJob("phost", 1, {Step::STATE_RUNNING});
        job->setKind(c.kind);
        JobStep::Cursor cursor = nullptr;
        Step *step = job->getFirstJobStep(cursor);
        auto *node = new Node;
        for (const TaskShape &shape : c.tasks) {
            auto *task = new Task;
            task->type = shape.type;
            for (const Instance &i : shape.instances) {
                auto *instance = new TaskInstance;
                instance->index = i.index;
                instance->setMachine(machine(i.host));
                task->instances.append(instance);
            }
            node->tasks.append(task);
        }
        step->nodes().append(new Node);  // a node without tasks comes first
        step->nodes().append(node);
        // Built here and not through makeRecord, since each case has a job of its own and must
        // release its record before that job. The nodes are in place before the record is made.
        auto *r = new ScheddStep(static_cast<LmStep *>(step));
        r->get_stepRef(kLabel);
        EXPECT_EQ(r->getPrimaryMachine(), c.primary ? machine(c.primary) : nullptr) << c.name;
        r->rel_stepRef(kLabel);
        job->rel_ref(kLabel);
    }
}

// A transaction about the step that records its purge and its end.
class StepTransaction : public OutboundStepTransAction {
  public:
    // The counters belong to the test and must outlive the transaction, because the destructor
    // still writes to one of them.
    StepTransaction(ScheddStep *step, int *purges, int *ends)
        : OutboundStepTransAction(88, ZQ_SOCKET_STREAM, step, WithLimit),
          purges_(purges),
          ends_(ends) {}
    // Lets the test see the moment the last reference goes, which it could not ask of a deleted
    // object.
    ~StepTransaction() override { ++*ends_; }
    void do_command() override { status_ = 0; }
    void purge() override { ++*purges_; }

  private:
    int *purges_;
    int *ends_;
};

// Follows two transactions that each hold a reference on the record while the record holds one on
// each of them. One leaves its queue by itself, the other is removed by purgeTransActions, and the
// record must end with only the fixture's reference.
TEST_F(StepRecord, ActiveTransactionsAreHeldWhileQueuedAndPurgedOffTheirQueues) {
    ScheddStep *r = makeRecord();
    // A queue that holds what it is given (drained), with a destination.
    auto *q = new MachineStreamQueue("", 1);
    q->setHost("127.0.0.1");
    q->drain();
    int purges = 0, ends = 0;
    auto *left = new StepTransaction(r, &purges, &ends);
    auto *kept = new StepTransaction(r, &purges, &ends);
    EXPECT_EQ(r->refCount(), 3);  // ours and one per transaction
    ASSERT_TRUE(q->enQueue(left));
    ASSERT_TRUE(q->enQueue(kept));
    EXPECT_EQ(r->activeTransactionCount(), 2);
    EXPECT_EQ(kept->display_ref(), 2);  // the queue's and the step's
    // Leaving the queue takes it out of the step's transactions too.
    EXPECT_EQ(left->leaveQueue(), 1);
    EXPECT_EQ(r->activeTransactionCount(), 1);
    // With both the queue's and the step's references gone, nothing kept the transaction alive.
    EXPECT_EQ(ends, 1);

    r->purgeTransActions();
    EXPECT_EQ(q->count(), 0);  // off the queue, never sent
    // Both counters are running totals shared by left and kept, not the effect of this call alone.
    EXPECT_EQ(purges, 2);
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(r->activeTransactionCount(), 0);
    EXPECT_EQ(r->refCount(), 1);
    q->rel_ref(kLabel);

    // Registered but on no queue: purged all the same.
    int alonePurges = 0, aloneEnds = 0;
    // Separate counters, so the totals above don't blur what happens to this one.
    auto *alone = new StepTransaction(r, &alonePurges, &aloneEnds);
    // Called directly to register the transaction with the step without any queue, so the step's
    // reference is the one that the purge has to drop.
    r->enqueued(alone);
    r->purgeTransActions();
    EXPECT_EQ(alonePurges, 1);
    EXPECT_EQ(aloneEnds, 1);
    EXPECT_EQ(r->refCount(), 1);
}

// The value in the messages is 1 while the lock is free and 0 while it is held. The numbers 308
// and 312 are part of the expected text, so a change to the line numbers those messages carry must
// be repeated here.
TEST_F(StepRecord, LockTracesNameTheStepAndTheLines) {
    ScheddStep *r = makeRecord();
    LogCapture log(D::LOCKS);
    r->Lock("caller");
    r->UnLock("caller");
    EXPECT_TRUE(log.has("caller-308: Attempting to lock Step shost.1.0 for write, value = 1\n"));
    EXPECT_TRUE(log.has("caller: Got Step write lock, value = 0\n"));
    EXPECT_TRUE(log.has("caller-312: Releasing lock on Step shost.1.0 , value = 0\n"));
    // A record without a step has no name to print, so both calls write a message of their own.
    ScheddStep orphan(nullptr);
    orphan.Lock("caller");
    orphan.UnLock("caller");
    EXPECT_TRUE(log.has("caller: Attempt to lock null Step exclusive at line 308\n"));
    EXPECT_TRUE(log.has("caller: Attempt to release lock on null Step at line 312\n"));
}

}  // namespace
