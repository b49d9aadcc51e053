// The registry: records and their references, state changes through
// requeueStep against the counters and the entry actions of each state,
// the machines' step queues, insertion, deletion and job end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/net/TransAction.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// Moves registered steps from state to state and checks what each move does to the counters, the
// log, the recorded service calls and the step itself. A test inserts a job through the fixture,
// gets the step's record, and requeues it with the record locked. Expected counters come from a
// recount of the steps' own states, or are written out by hand, so they do not depend on the
// registry's bookkeeping. Other tests cover who holds references after a look-up and how
// recovered, interactive and scale-across steps differ from ordinary ones.
const char *const kLabel = "test";

// The counters a recount of the given steps gives.
StepCounts recount(const std::vector<Step *> &steps) {
    // counterOf returns null for a state without a counter, and such a step adds nothing there.
    // Hold is counted in addition to the state: an idle step with hold type 1 adds to both idle
    // and held, while a removed one adds to removed alone.
    StepCounts counts;
    for (Step *step : steps) {
        if (int *counter = counts.counterOf(step->state())) ++*counter;
        int hold = step->stepVars().holdType;
        if ((hold == 1 || hold == 2) && StepCounts::holdCountsIn(step->state())) ++counts.held;
    }
    return counts;
}

// Returns the steps in the job's own order, so index 0 is the step whose id ends in .0. The
// pointers are borrowed and live as long as the job.
std::vector<Step *> stepsOf(Job *job) {
    std::vector<Step *> steps;
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
        steps.push_back(s);
    return steps;
}

// A transaction that records its purge and its end.
class RecordedTransaction : public OutboundTransAction {
  public:
    // The counts live outside the object and are reached through pointers, because the test reads
    // them after the transactions have been destroyed.
    RecordedTransaction(int *purges, int *ends)
        : OutboundTransAction(63, ZQ_SOCKET_STREAM), purges_(purges), ends_(ends) {}
    ~RecordedTransaction() override { ++*ends_; }
    void do_command() override {}
    // Purging only adds to a count and releases nothing. The end is counted in the destructor, so
    // a purge and the loss of the last reference can be checked separately.
    void purge() override { ++*purges_; }

  private:
    int *purges_;
    int *ends_;
};

// Holds one reference per job until TearDown. The services are declared before the registry that
// is built on them, and therefore outlive it.
class Registry : public ::testing::Test {
  protected:
    void SetUp() override { installModel(); }
    void TearDown() override {
        for (LmJob *job : jobs_) job->rel_ref(kLabel);
    }

    // A registered job of the given step states.
    LmJob *insert(int number, const std::vector<int> &states, int recovery = 0,
                  std::function<void(LmJob &)> prepare = nullptr) {
        LmJob *job = makeJob("rhost", number, states);
        // Runs before insertJob, since hold type, job kind and scheduler id have to be in place
        // when the registry first sees the job.
        if (prepare) prepare(*job);
        jobs_.push_back(job);
        // EXPECT rather than ASSERT, as the fatal form returns without a value and cannot be used
        // in a function that returns one.
        EXPECT_EQ(registry_.insertJob(job, recovery), 0);
        return job;
    }
    // Returns a record without a reference, so counts read afterwards are free of the test's own.
    // The pointer is good only while the tree holds the record and must not be used once the job
    // is deleted.
    ScheddStep *record(const char *id) {
        ScheddStep *r = registry_.findStep(string(id), kLabel);
        if (r) r->rel_stepRef(kLabel);  // the tree keeps it
        return r;
    }
    // The record's lock is held around the state change; requeueStep expects its caller to have
    // taken it.
    void requeue(ScheddStep *r, int state) {
        r->Lock(kLabel);
        registry_.requeueStep(r, state);
        r->UnLock(kLabel);
    }
    // Recounts the steps of each job the test has made, registered or not, so it can be compared
    // with the registry only when all of them were inserted.
    StepCounts recountAll() {
        std::vector<Step *> steps;
        for (LmJob *job : jobs_)
            for (Step *s : stepsOf(job)) steps.push_back(s);
        return recount(steps);
    }

    RecordingServices services_;
    ScheddRegistry registry_{services_};
    std::vector<LmJob *> jobs_;
};

TEST_F(Registry, LookUpsTakeAReferenceAndGetStepTakesNone) {
    LmJob *job = insert(1, {Step::STATE_IDLE});
    LmStep *step = static_cast<LmStep *>(stepsOf(job)[0]);
    ScheddStep *byStep = registry_.findStep(step, kLabel);
    ASSERT_NE(byStep, nullptr);
    EXPECT_EQ(byStep->refCount(), 2);  // the tree's and ours
    ScheddStep *byId = registry_.findStep(step->id(), kLabel);
    // Both look-ups lead to the same record, so the second one raises the same count from 2 to 3.
    // getStep finds it too but leaves the count at 3, and its result must not be released.
    EXPECT_EQ(byId, byStep);
    EXPECT_EQ(byStep->refCount(), 3);
    EXPECT_EQ(registry_.getStep(step, kLabel), byStep);
    EXPECT_EQ(byStep->refCount(), 3);
    byId->rel_stepRef(kLabel);
    byStep->rel_stepRef(kLabel);
    EXPECT_EQ(byStep->refCount(), 1);
    EXPECT_EQ(registry_.findStep(string("rhost.1.9"), kLabel), nullptr);

    string id("rhost.1");
    ScheddJob *sj = registry_.findJob(id);
    ASSERT_NE(sj, nullptr);
    EXPECT_EQ(sj->job(), job);
    EXPECT_EQ(sj->display_ref(), 3);  // tree, step record, ours
    EXPECT_EQ(registry_.getJob(job), sj);
    // rel_jobRef returns the number of references left: 3 before, 2 after, for the tree and the
    // step's record.
    EXPECT_EQ(sj->rel_jobRef(kLabel), 2);
    // fetchJob hands out the job itself, and the record's count is still 2 afterwards, so there is
    // nothing to give back.
    EXPECT_EQ(registry_.fetchJob(id), job);
    EXPECT_EQ(sj->display_ref(), 2);
    string unknown("rhost.99");
    EXPECT_EQ(registry_.findJob(unknown), nullptr);
    EXPECT_EQ(registry_.fetchJob(unknown), nullptr);
}

TEST_F(Registry, ANewStepOfGetStepHoldsOnlyTheTreesReference) {
    LmJob *job = makeJob("rhost", 2, {Step::STATE_IDLE});
    jobs_.push_back(job);
    // The job was never inserted, so the step is unknown. getStep then creates and registers a
    // record for it, where a findStep with an unknown id returns null.
    ScheddStep *r = registry_.getStep(static_cast<LmStep *>(stepsOf(job)[0]), kLabel);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->refCount(), 1);
    EXPECT_EQ(r->job(), nullptr);                     // its job is not registered
    EXPECT_EQ(registry_.stepCounts(), StepCounts());  // getStep counts nothing
}

TEST_F(Registry, RequeueStepKeepsTheCountersInStepWithTheStates) {
    // The second step is on hold before it is inserted, so insertion counts it under idle and
    // under held.
    insert(3, {Step::STATE_IDLE, Step::STATE_IDLE}, 0,
           [](LmJob &job) { stepsOf(&job)[1]->stepVars().holdType = StepVars::SYSTEM_HOLD; });
    ScheddStep *r = record("rhost.3.0");
    ScheddStep *held = record("rhost.3.1");
    EXPECT_EQ(registry_.stepCounts().held, 1);

    // Visits each state from 0 to 22 at least once, with repeated returns to idle and to running,
    // so counters are both left and entered again.
    const int states[] = {1,  2, 3,  4, 5, 6,  7,  21, 20, 22, 3,  15, 0,
                          13, 0, 10, 8, 9, 11, 12, 14, 16, 17, 18, 19, 0};
    for (int state : states) {
        requeue(r, state);
        requeue(held, state);
        EXPECT_EQ(r->step()->state(), state);
        // Compared after both steps have moved. A counter that missed a decrement would stay too
        // high from this state on, and the message names the state where it first went wrong.
        EXPECT_EQ(registry_.stepCounts(), recountAll()) << "after state " << state;
    }
}

TEST_F(Registry, EachCountedStateHasItsCounter) {
    struct Case {
        int state;
        // A pointer to member lets the table name the counter, which is then applied to a fresh
        // StepCounts in the loop.
        int StepCounts::*counter;
    };
    const Case cases[] = {
        {0, &StepCounts::idle},
        {1, &StepCounts::pending},
        {2, &StepCounts::starting},
        {3, &StepCounts::running},
        {6, &StepCounts::removePending},
        {8, &StepCounts::completed},
        {10, &StepCounts::removed},
        {13, &StepCounts::notRun},
        {15, &StepCounts::state15},
        {20, &StepCounts::preempted},
        {21, &StepCounts::preemptPending},
        {22, &StepCounts::resumePending},
    };
    insert(4, {Step::STATE_IDLE});
    ScheddStep *r = record("rhost.4.0");
    for (const Case &c : cases) {
        requeue(r, c.state);
        // Starts from all zeros and sets one counter. Equality thus proves two things: the new
        // state was counted, and the state of the previous case was taken off again.
        StepCounts expected;
        expected.*c.counter = 1;
        EXPECT_EQ(registry_.stepCounts(), expected) << c.state;
    }
    // Together with the table above this covers the states 0 to 22. The first turn leaves state
    // 22, so its counter must fall to zero and nothing may take its place.
    for (int uncounted : {4, 5, 7, 9, 11, 12, 14, 16, 17, 18, 19}) {
        requeue(r, uncounted);
        EXPECT_EQ(registry_.stepCounts(), StepCounts()) << uncounted;
    }
}

TEST_F(Registry, AHeldStepLeavesTheHeldCounterWhenItLeavesTheCountedStates) {
    insert(5, {Step::STATE_IDLE}, 0,
           [](LmJob &job) { stepsOf(&job)[0]->stepVars().holdType = StepVars::USER_HOLD; });
    ScheddStep *r = record("rhost.5.0");
    EXPECT_EQ(registry_.stepCounts().held, 1);
    // Removed is a state in which hold does not count, so held goes from 1 to 0. The two requeues
    // that follow start outside the counted states and must not take it to -1.
    requeue(r, Step::STATE_REMOVED);
    EXPECT_EQ(registry_.stepCounts().held, 0);
    requeue(r, Step::STATE_REMOVED);
    requeue(r, Step::STATE_COMPLETED);
    EXPECT_EQ(registry_.stepCounts().held, 0);
    EXPECT_EQ(registry_.stepCounts().completed, 1);
}

TEST_F(Registry, TheStateChangeLineIsWrittenOnlyForAChange) {
    insert(6, {Step::STATE_IDLE});
    ScheddStep *r = record("rhost.6.0");
    LogCapture log(D::ALWAYS);
    requeue(r, Step::STATE_PENDING);
    // Requeues the step into the state it already has. That writes no second line and leaves
    // pending at 1.
    requeue(r, Step::STATE_PENDING);
    int changes = 0;
    for (const std::string &line : log.lines())
        changes += line.find("state change") != std::string::npos;
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(log.has("ZQ: Step rhost.6.0: state change IDLE(old)->IDLE(cur)->PENDING(new)\n"));
    EXPECT_EQ(registry_.stepCounts().pending, 1);
    // This call does not depend on a change of state: one from the insertion and one from each
    // requeue, the repeated one included.
    EXPECT_EQ(services_.count("grid rhost.6.0"), 3);  // insertion and both requeues
}

TEST_F(Registry, ATerminalStateWritesHistoryOnceAndEndsTheJobWithItsLastStep) {
    services_.accounting = true;
    insert(7, {Step::STATE_RUNNING, Step::STATE_RUNNING});
    ScheddStep *first = record("rhost.7.0");
    ScheddStep *second = record("rhost.7.1");
    requeue(first, Step::STATE_COMPLETED);
    EXPECT_TRUE(services_.has("history rhost.7.0"));
    EXPECT_TRUE(services_.has("store rhost.7.0 8"));
    // One of the two steps is finished, so the completed count is 1 of 2 and the job goes on. The
    // second step makes it 2 of 2, and that triggers the job end.
    EXPECT_EQ(services_.count("job end"), 0);
    EXPECT_EQ(first->job()->completedCount(), 1);
    requeue(second, Step::STATE_REMOVED);
    EXPECT_EQ(services_.count("job end rhost.7"), 1);
    // Requeued into its terminal state again: neither counted nor written
    // again.
    requeue(second, Step::STATE_REMOVED);
    EXPECT_EQ(second->job()->completedCount(), 2);
    EXPECT_EQ(services_.count("history rhost.7.1"), 1);
    EXPECT_EQ(services_.count("job end"), 1);
}

TEST_F(Registry, WithoutAccountingNothingIsWrittenToHistory) {
    insert(8, {Step::STATE_RUNNING});
    // Not run is a terminal state too: the job's single step reaching it ends the job, with or
    // without accounting.
    requeue(record("rhost.8.0"), Step::STATE_NOT_RUN);
    EXPECT_EQ(services_.count("history"), 0);
    EXPECT_EQ(services_.count("store"), 0);
    EXPECT_EQ(services_.count("job end rhost.8"), 1);
}

TEST_F(Registry, RecoveredStepsCountTowardTheirJobOnlyWhenAllAreRequeued) {
    // Inserted as recovered, the three steps are counted by state at once but not toward their
    // job, so no job end is reported yet although each step is complete.
    insert(9, {Step::STATE_COMPLETED, Step::STATE_COMPLETED, Step::STATE_COMPLETED}, 1);
    EXPECT_EQ(services_.count("job end"), 0);
    EXPECT_EQ(registry_.stepCounts().completed, 3);
    ScheddStep *r = record("rhost.9.1");
    EXPECT_TRUE(r->flags & ScheddStep::RECOVERY);
    // Clears the recovery mark and counts each step toward the job, from 0 to 3, which reports one
    // job end. The state counters stay at 3 because the steps were already in them, and the walk
    // keeps no references.
    registry_.requeueAllSteps();
    EXPECT_FALSE(r->flags & ScheddStep::RECOVERY);
    EXPECT_EQ(r->job()->completedCount(), 3);
    EXPECT_EQ(services_.count("job end rhost.9"), 1);
    EXPECT_EQ(registry_.stepCounts().completed, 3);
    EXPECT_EQ(r->refCount(), 1);
}

TEST_F(Registry, ARecoveredIdleStepsDispatchIsGoneAfterTheRequeueAndOnEveryLaterReturnToIdle) {
    LmJob *job = insert(11, {Step::STATE_IDLE}, 1, [](LmJob &j) {
        Step *step = stepsOf(&j)[0];
        step->setDispatchTime(55);
        assignMachines(*step, {{"m-a", 2}});
    });
    Step *step = stepsOf(job)[0];
    ScheddStep *r = record("rhost.11.0");
    // The insertion itself has already removed the machine and the dispatch time of 55. The
    // requeue that follows must find nothing to bring back.
    EXPECT_EQ(step->machineCount(), 0);
    EXPECT_EQ(step->dispatchTime(), 0);
    registry_.requeueAllSteps();
    EXPECT_EQ(step->machineCount(), 0);
    EXPECT_EQ(registry_.stepCounts().idle, 1);
    // Given machines again later, every return to idle removes them: by a
    // state change and by a change of flags.
    auto dispatch = [&] {
        // Puts back what an idle step must not have, a dispatch time and a machine, so that each
        // way back to idle has something to remove.
        step->setDispatchTime(66);
        assignMachines(*step, {{"m-b", 1}});
    };
    dispatch();
    requeue(r, Step::STATE_RUNNING);
    // Running keeps the machine. Without this check the next one could pass just because the
    // machine had been lost earlier.
    ASSERT_EQ(step->machineCount(), 1);
    requeue(r, Step::STATE_IDLE);
    EXPECT_EQ(step->machineCount(), 0);
    EXPECT_EQ(step->dispatchTime(), 0);
    dispatch();
    r->Lock(kLabel);
    // Passes the step's present flags, so neither flags nor state change. The entry into idle is
    // still carried out and clears the machine and the dispatch time.
    registry_.requeueStepFlags(r, step->flags(), 0, 0, 0);
    r->UnLock(kLabel);
    EXPECT_EQ(step->machineCount(), 0);
    EXPECT_EQ(step->dispatchTime(), 0);
    EXPECT_EQ(registry_.stepCounts(), recountAll());
}

TEST_F(Registry, AnInteractiveJobEndsOnlyOnceCompletionWasAskedFor) {
    insert(10, {Step::STATE_RUNNING}, 0, [](LmJob &job) { job.setKind(Job::INTERACTIVE); });
    EXPECT_EQ(services_.heartbeatTimers, 1);
    ScheddStep *r = record("rhost.10.0");
    requeue(r, Step::STATE_COMPLETED);
    // Completion has not been asked for, so the finished step of the interactive job is not
    // counted toward the job's end.
    EXPECT_EQ(r->job()->completedCount(), 0);
    r->job()->completeRequested = 1;
    // The same state again, but now the step counts and the job ends. A repeat is ignored only for
    // a step that has been counted before.
    requeue(r, Step::STATE_COMPLETED);
    EXPECT_EQ(services_.count("job end rhost.10"), 1);
    // From here on r must not be used: it has no reference of its own, and the deletion removes
    // the record from the tree.
    registry_.deleteJob(jobs_.back());
    EXPECT_TRUE(services_.has("api queue rhost.10"));
}

TEST_F(Registry, ReturningToIdleShedsTheDispatchAndPurgesTransactionsEachTime) {
    LmJob *job = insert(11, {Step::STATE_RUNNING});
    auto *step = static_cast<LmStep *>(stepsOf(job)[0]);
    ScheddStep *r = record("rhost.11.0");
    int purges = 0, ends = 0;
    // The second round starts with the step already idle, so the clearing and the purge must
    // happen on an idle to idle requeue as well.
    for (int round = 1; round <= 2; ++round) {
        assignMachines(*step, {{"q-a", Status::STATUS_RUNNING}});
        step->setDispatchTime(100);
        step->setArrivalTime(50);
        step->setFlags(0x40000);
        // A value that is neither a usual index nor the -1 expected afterwards, so the reset can
        // be seen.
        r->rejectMachineIndex = -7;
        for (int i = 0; i < 2; ++i) {
            // Passes to the record, which holds the last reference. The test does not delete it
            // and sees its end only through the count.
            auto *t = new RecordedTransaction(&purges, &ends);
            r->enqueued(t);
        }
        EXPECT_EQ(r->activeTransactionCount(), 2);
        LogCapture log(D::JOBFLOW);
        requeue(r, Step::STATE_IDLE);
        EXPECT_TRUE(log.has(
            "enqueueStep: Step rhost.11.0 being moved to IDLE state, purging 2 transactions.\n"));
        // The counts run on across the rounds: 2 after the first, 4 after the second. More would
        // mean that a transaction was purged twice.
        EXPECT_EQ(purges, 2 * round);
        EXPECT_EQ(ends, 2 * round);  // the step's references were the last
        EXPECT_EQ(r->activeTransactionCount(), 0);
        EXPECT_FALSE(r->flags & ScheddStep::PURGING);
        EXPECT_EQ(step->machineCount(), 0);
        EXPECT_EQ(step->dispatchTime(), 0);
        EXPECT_EQ(step->arrivalTime(), 0);
        EXPECT_EQ(step->flags(), 0);
        EXPECT_EQ(r->rejectMachineIndex, -1);
    }
    EXPECT_EQ(services_.count("tell"), 0);  // not held, not draining
}

TEST_F(Registry, AHeldOrDrainingIdleStepLeavesItsClusters) {
    struct Case {
        const char *name;
        int flags;
        int drain;
        bool removed;
    };
    const Case cases[] = {
        {"plain", 0, 0, false},
        {"user hold", Step::USER_HOLD, 0, true},
        {"hold bit 0x8000", 0x8000, 0, true},
        {"drained", 0, 1, true},
        {"draining", 0, 2, true},
        {"flushing", 0, 3, false},
    };
    // Has to stand before the loop, since the cluster named east is looked up in this
    // configuration, and it stays installed until the test ends.
    InstalledConfig config("east: type = cluster\n    local = true\n");
    int number = 20;
    for (const Case &c : cases) {
        LmJob *job = insert(number, {Step::STATE_RUNNING});
        auto *step = static_cast<LmStep *>(stepsOf(job)[0]);
        step->stepVars().flags = StepVars::SCALE_ACROSS;
        step->addStepCluster(InstalledConfig::cluster("east"));
        // Set while the step is running, so hold and drain first take effect when it returns to
        // idle.
        step->setFlags(c.flags);
        services_.drain = c.drain;
        // Forgets the calls made by earlier cases and by the insertion, so the count below belongs
        // to this requeue alone.
        services_.clear();
        requeue(record(step->id().c_str()), Step::STATE_IDLE);
        EXPECT_EQ(services_.count("tell"), c.removed ? 1 : 0) << c.name;
        if (c.removed) {
            EXPECT_TRUE(services_.has("tell " + std::string(step->id().c_str()) + " 10"));
        }
        // The notice and the removal go together: a held, drained or draining step loses its
        // single association, while a plain or flushing one keeps it and nobody is told.
        EXPECT_EQ(step->stepClusters()->associations.count(), c.removed ? 0 : 1) << c.name;
        ++number;
    }
}

TEST_F(Registry, AParallelStepOfAnExternalSchedulerGivesItsJobKeyBack) {
    struct Case {
        const char *scheduler;
        int jobType;
        int newState;
        bool returned;
    };
    const Case cases[] = {
        {"ext", Step::PARALLEL, Step::STATE_COMPLETED, true},
        {"ext", Step::PARALLEL, Step::STATE_IDLE, true},
        {"ext", Step::PARALLEL, Step::STATE_RUNNING, false},
        {"ext", Step::SERIAL, Step::STATE_COMPLETED, false},
        {"", Step::PARALLEL, Step::STATE_COMPLETED, false},
        {ScheddRegistry::kBuiltInScheduler, Step::PARALLEL, Step::STATE_REMOVED, false},
    };
    int number = 30;
    for (const Case &c : cases) {
        // The lambda captures the case and the number by reference, which is fine because insert
        // calls it before returning. The first case uses job 30 and key 430.
        insert(number, {Step::STATE_STARTING}, 0, [&](LmJob &job) {
            job.setSchedulerId(c.scheduler);
            stepsOf(&job)[0]->setJobType(c.jobType);
            stepsOf(&job)[0]->setJobKey(400 + number);
        });
        services_.clear();
        std::string id = "rhost." + std::to_string(number) + ".0";
        requeue(record(id.c_str()), c.newState);
        // The key comes back when a parallel step of an external scheduler completes or returns to
        // idle, not when it goes on to running. An empty scheduler id counts as the built-in one,
        // which insertion fills in.
        EXPECT_EQ(services_.has("key " + id + " " + std::to_string(400 + number)), c.returned)
            << c.scheduler << " " << c.jobType << " " << c.newState;
        ++number;
    }
}

TEST_F(Registry, EnteringRejectPendingCountsTheReject) {
    insert(40, {Step::STATE_RUNNING});
    ScheddStep *r = record("rhost.40.0");
    requeue(r, Step::STATE_REJECT_PENDING);
    // The repeat counts as a second reject, unlike the state counters and the state change line,
    // which ignore a requeue into the same state.
    requeue(r, Step::STATE_REJECT_PENDING);
    EXPECT_EQ(r->rejectCount, 2);
}

TEST_F(Registry, RequeueStepFlagsReplacesTheHoldWordOutsideTheCounters) {
    insert(41, {Step::STATE_IDLE});
    ScheddStep *r = record("rhost.41.0");
    LogCapture log(D::ALWAYS);
    r->Lock(kLabel);
    // The numbers 11, 12 and 13 differ so that swapped arguments would show: they are the user
    // hold time, the last hold time and the last system hold time.
    registry_.requeueStepFlags(r, Step::USER_HOLD, 11, 12, 13);
    r->UnLock(kLabel);
    Step *step = r->step();
    EXPECT_EQ(step->flags(), Step::USER_HOLD);
    EXPECT_EQ(step->userHoldTime(), 11);
    EXPECT_EQ(step->lastHoldTime(), 12);
    EXPECT_EQ(step->lastSystemHoldTime(), 13);
    // The flags word is apart from the hold type that the held counter goes by. Changing it moves
    // no counter, and with no change of state no line is written.
    EXPECT_EQ(registry_.stepCounts().idle, 1);
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Registry, RequeueStepFlagsOfARejectPendingStepCountsNoReject) {
    insert(42, {Step::STATE_RUNNING});
    ScheddStep *r = record("rhost.42.0");
    requeue(r, Step::STATE_REJECT_PENDING);
    r->Lock(kLabel);
    // Runs the requeue for a step that is already reject pending. The count stays at the 1 from
    // the real entry, where requeueStep would have made it 2.
    registry_.requeueStepFlags(r, Step::USER_HOLD, 0, 0, 0);
    r->UnLock(kLabel);
    EXPECT_EQ(r->rejectCount, 1);
}

TEST_F(Registry, AScaleAcrossStepMarksItsClustersWithTheNewState) {
    // One cluster is local and the other is not; both links must receive the new state.
    InstalledConfig config("east: type = cluster\n    local = true\nwest: type = cluster\n");
    LmJob *job = insert(42, {Step::STATE_IDLE}, 0, [](LmJob &j) {
        auto *step = static_cast<LmStep *>(stepsOf(&j)[0]);
        step->stepVars().flags = StepVars::SCALE_ACROSS;
        step->addStepCluster(InstalledConfig::cluster("east"));
        step->addStepCluster(InstalledConfig::cluster("west"));
    });
    requeue(record("rhost.42.0"), Step::STATE_PENDING);
    auto *step = static_cast<LmStep *>(stepsOf(job)[0]);
    // Follows the links by hand, as the state is kept on the association between step and cluster
    // rather than on the cluster.
    for (auto *link = step->stepClusters()->associations.firstLink(); link; link = link->next)
        EXPECT_EQ(link->elem->attribute->state, Step::STATE_PENDING);
}

}  // namespace
