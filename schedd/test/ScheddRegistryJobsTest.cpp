// Jobs entering and leaving the registry: insertion and its refusals,
// deletion while records are still in use, the end of a job, and the tree
// dumps and lock traces.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/process/Timer.h"
#include "runtime/store/JobQueue.h"
#include "schedd/ScheddRegistry.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// Builds small jobs in memory, passes them through insertion, deletion, termination and shutdown
// of one registry, and judges the outcome by reference counts, step counters, recorded service
// calls and captured log lines. A look-up through findStep or findJob adds a reference that the
// test has to give back, so the expected counts include one for the test itself. Step records hold
// their job's record, and that record holds the job, so releases run down this chain. The fixture
// keeps its own reference to each job until TearDown, which is why a job the registry has let go
// of reads a refCount of 1.
const char *const kLabel = "test";

// Gives each test a fresh registry on recording services. TearDown runs before the members are
// destroyed, so a job still registered then loses the fixture's reference first and lives on
// through its record until the registry goes.
class RegistryJobs : public ::testing::Test {
  protected:
    void SetUp() override { installModel(); }
    void TearDown() override {
        for (LmJob *job : jobs_) job->rel_ref(kLabel);
    }
    // Keeps the reference that comes with makeJob in jobs_, in order of creation. A test can
    // therefore reach its first job as jobs_[0], and must not release this reference itself.
    LmJob *job(int number, const std::vector<int> &states) {
        LmJob *j = makeJob("jhost", number, states);
        jobs_.push_back(j);
        return j;
    }
    // Counts n from zero, as the step ids do: n = 0 returns the first step, n = 1 advances the
    // cursor once. The walk has no end check, so n must be below the job's step count.
    LmStep *stepOf(Job *j, int n) {
        JobStep::Cursor cursor = nullptr;
        Step *s = j->getFirstJobStep(cursor);
        while (n-- > 0) s = j->getNextJobStep(cursor);
        return static_cast<LmStep *>(s);
    }
    // Releases the look-up's reference before returning, so asking leaves the counts as they were.
    // After the release the pointer is compared with null but no longer followed.
    bool registered(const char *stepId) {
        ScheddStep *r = registry_.findStep(string(stepId), kLabel);
        if (r) r->rel_stepRef(kLabel);
        return r != nullptr;
    }
    bool jobRegistered(const char *jobId) {
        string id(jobId);
        ScheddJob *r = registry_.findJob(id);
        if (r) r->rel_jobRef(kLabel);
        return r != nullptr;
    }

    // Declared before registry_, which is constructed with it: members are built in this order and
    // destroyed in reverse, so the services outlive the registry.
    RecordingServices services_;
    ScheddRegistry registry_{services_};
    std::vector<LmJob *> jobs_;
};

TEST_F(RegistryJobs, InsertionRegistersTheJobAndItsStepsAndNamesTheBuiltInScheduler) {
    LmJob *j = job(1, {Step::STATE_IDLE, Step::STATE_IDLE});
    // The second argument is the recovery flag; 0 inserts the job as a new one, 1 as one being
    // recovered.
    EXPECT_EQ(registry_.insertJob(j, 0), 0);
    EXPECT_TRUE(j->schedulerId() == ScheddRegistry::kBuiltInScheduler);
    EXPECT_TRUE(jobRegistered("jhost.1"));
    EXPECT_TRUE(registered("jhost.1.0"));
    EXPECT_TRUE(registered("jhost.1.1"));
    EXPECT_EQ(registry_.stepCounts().idle, 2);
    string id("jhost.1");
    ScheddJob *sj = registry_.findJob(id);
    EXPECT_EQ(sj->stepCount(), 2);
    EXPECT_EQ(sj->display_ref(), 4);  // the tree, two step records, ours
    sj->rel_jobRef(kLabel);
    // A null job is refused with 1, the same result a duplicate gets.
    EXPECT_EQ(registry_.insertJob(nullptr, 0), 1);
}

TEST_F(RegistryJobs, TheRecordsHandedBackAreTheRegisteredOnesAndTellWhenTheJobLeaves) {
    LmJob *j = job(6, {Step::STATE_IDLE, Step::STATE_IDLE});
    // Passing this structure asks insertJob for the new records. The job and firstStep it fills in
    // each carry a reference that belongs to the caller and must be released separately from any
    // look-up.
    ScheddRegistry::Inserted inserted;
    ASSERT_EQ(registry_.insertJob(j, 0, &inserted), 0);
    string id("jhost.6");
    ScheddJob *sj = registry_.findJob(id);
    ScheddStep *first = registry_.findStep(string("jhost.6.0"), kLabel);
    EXPECT_EQ(inserted.job, sj);
    EXPECT_EQ(inserted.firstStep, first);
    EXPECT_EQ(sj->display_ref(), 5);  // the tree, two step records, the caller, ours
    EXPECT_EQ(first->refCount(), 3);  // the tree, the caller, ours
    sj->rel_jobRef(kLabel);
    first->rel_stepRef(kLabel);
    EXPECT_TRUE(inserted.firstStep->inTree);
    // Deletion drops the trees' references. The first step's record goes from 2 to 1, the second
    // step's record goes away, and the job's record is left with two holders: the first step's
    // record and the caller.
    registry_.deleteJob(j);
    // The caller's references keep the records; they are out of the trees.
    EXPECT_FALSE(inserted.firstStep->inTree);
    EXPECT_EQ(inserted.firstStep->refCount(), 1);
    // Releasing the step's record frees it and takes the job record from 2 to 1, so the caller's
    // own release on the next line is the last one and lets the job go.
    inserted.firstStep->rel_stepRef(kLabel);
    inserted.job->rel_jobRef(kLabel);
    EXPECT_EQ(j->refCount(), 1);  // only the test's reference is left
}

TEST_F(RegistryJobs, EveryStepsRecordIsHandedBackInTheJobsOrderWhenAsked) {
    LmJob *j = job(7, {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE});
    std::vector<ScheddStep *> records;
    ScheddRegistry::Inserted inserted;
    // Setting steps selects the other way of handing back: one referenced record per step goes
    // into the vector, while job and firstStep stay null and so need no release.
    inserted.steps = &records;
    ASSERT_EQ(registry_.insertJob(j, 1, &inserted), 0);
    EXPECT_EQ(inserted.job, nullptr);
    EXPECT_EQ(inserted.firstStep, nullptr);
    ASSERT_EQ(records.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        ScheddStep *found =
            registry_.findStep(string("jhost.7.") + string(std::to_string(i).c_str()), kLabel);
        EXPECT_EQ(records[i], found);
        // Checks order as well as identity: record i must belong to the i-th step the cursor
        // reaches, not merely to some step of this job.
        EXPECT_EQ(records[i]->step(), stepOf(j, i));
        EXPECT_EQ(found->refCount(), 3);  // the tree, the caller, ours
        found->rel_stepRef(kLabel);
    }
    registry_.deleteJob(j);
    // The pointers in the vector are still usable because each has the caller's reference. The
    // release at the end of each turn is that record's last, and after the third one nothing keeps
    // the job but the fixture.
    for (ScheddStep *record : records) {
        EXPECT_FALSE(record->inTree);
        EXPECT_EQ(record->refCount(), 1);
        record->rel_stepRef(kLabel);
    }
    EXPECT_EQ(j->refCount(), 1);  // only the test's reference is left
}

TEST_F(RegistryJobs, ADuplicateJobIsRefusedAndChangesNothing) {
    EXPECT_EQ(registry_.insertJob(job(2, {Step::STATE_IDLE}), 0), 0);
    // Has the same number and so the same id, but a different state. Had the refused job been
    // counted, running would show 1 instead of 0.
    LmJob *again = job(2, {Step::STATE_RUNNING});
    LogCapture log(D::ALWAYS);
    EXPECT_EQ(registry_.insertJob(again, 0), 1);
    EXPECT_TRUE(log.has("insertJob: ATTENTION Job jhost.2 is a duplicate.\n"));
    EXPECT_EQ(registry_.stepCounts().idle, 1);
    EXPECT_EQ(registry_.stepCounts().running, 0);
    ScheddStep *r = registry_.findStep(string("jhost.2.0"), kLabel);
    // Compares step pointers, because both jobs' steps carry the id jhost.2.0; only the pointer
    // tells whether the first job's record was left in place.
    EXPECT_EQ(r->step(), stepOf(jobs_[0], 0));
    r->rel_stepRef(kLabel);
}

TEST_F(RegistryJobs, AJobWithAStepThatCannotBeRegisteredIsTakenOutAgain) {
    LmJob *first = job(3, {Step::STATE_RUNNING});
    ASSERT_EQ(registry_.insertJob(first, 0), 0);
    // Another job whose second step carries the id of the first job's step.
    LmJob *clash = job(4, {Step::STATE_IDLE, Step::STATE_PENDING, Step::STATE_IDLE});
    // The id is changed before insertion, since the step is registered under the id it has then.
    // The first step of this job can still go in, the second collides, so the refusal comes with
    // the job partly registered.
    stepOf(clash, 1)->setId("jhost.3.0");
    LogCapture log(D::ALWAYS);
    EXPECT_EQ(registry_.insertJob(clash, 0), 1);
    EXPECT_TRUE(log.has("insertStep: ATTENTION Step jhost.3.0 is a duplicate.\n"));
    EXPECT_TRUE(log.has("insertJob: Cannot insert Step jhost.3.0 into ScheddStep tree.\n"));
    EXPECT_FALSE(jobRegistered("jhost.4"));
    // Step 0 comes before the collision and step 2 after it. Neither may be left in the tree once
    // the insertion has failed.
    EXPECT_FALSE(registered("jhost.4.0"));
    EXPECT_FALSE(registered("jhost.4.2"));
    // The first job keeps its step, and the refused one is not counted.
    ScheddStep *kept = registry_.findStep(string("jhost.3.0"), kLabel);
    // Taking the job out again must not remove records by id alone: jhost.3.0 is also the id of
    // the clashing step, yet the record under it belongs to the first job.
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->step(), stepOf(first, 0));
    kept->rel_stepRef(kLabel);
    // Starts with zero counters and sets just the first job's running step. Equality then also
    // shows that the two idle steps and the pending one of the refused job left no trace.
    StepCounts expected;
    expected.running = 1;
    EXPECT_EQ(registry_.stepCounts(), expected);
    EXPECT_EQ(clash->refCount(), 1);  // only the test's reference is left
}

TEST_F(RegistryJobs, DeletingAJobTakesEveryStepOutEvenThoseStillInUse) {
    LmJob *j = job(5, {Step::STATE_COMPLETED, Step::STATE_COMPLETED});
    ASSERT_EQ(registry_.insertJob(j, 0), 0);
    // This reference is taken before the deletion and outlasts it: the count is 2 here, for the
    // tree and the test, and 1 once the tree has let go.
    ScheddStep *held = registry_.findStep(string("jhost.5.1"), kLabel);
    ASSERT_NE(held, nullptr);
    LogCapture log(D::GENERAL | D::ALWAYS);
    registry_.deleteJob(j);
    EXPECT_FALSE(jobRegistered("jhost.5"));
    EXPECT_FALSE(registered("jhost.5.0"));
    EXPECT_FALSE(registered("jhost.5.1"));
    EXPECT_TRUE(log.has("Send ZQR_JOB_DELETE_EVENT for job jhost.5.\n"));
    EXPECT_TRUE(services_.has("delete event _Tarvek_scheduler_ID_ jhost.5@jhost"));
    // The record in use lives on, and with it its job's record and the job.
    EXPECT_EQ(held->refCount(), 1);
    EXPECT_EQ(held->job()->display_ref(), 1);
    // One reference is the fixture's, the other is held by the job's record, which the step record
    // in use keeps alive.
    EXPECT_EQ(j->refCount(), 2);
    // Deletion does not touch the counters.
    EXPECT_EQ(registry_.stepCounts().completed, 2);
    // One release runs down the whole chain: the step record goes from 1 to 0 and is freed, its
    // destructor takes the job record from 1 to 0, and that brings the job from 2 to 1.
    held->rel_stepRef(kLabel);
    EXPECT_EQ(j->refCount(), 1);
    EXPECT_TRUE(
        log.has("virtual ScheddStep::~ScheddStep(): Job jhost.5, jobRef count "
                "decremented to 0. Job deleted.\n"));
    registry_.deleteJob(j);  // an unknown job: nothing
    EXPECT_EQ(services_.count("delete event"), 1);
}

TEST_F(RegistryJobs, TerminateJobWritesHistoryAndRemovesTheJobEverywhere) {
    // A writable array rather than a pointer to a literal, because mkdtemp replaces the X
    // characters in place with the name it chose.
    char dir[] = "/tmp/tarvex-schedd-term-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    JobQueue queue((std::string(dir) + "/job_queue").c_str(), O_RDWR | O_CREAT, 0600,
                   [](const char *) {}, JobQueue::JOB_QUEUE);
    services_.queue = &queue;
    LmJob *j = job(6, {Step::STATE_COMPLETED, Step::STATE_REMOVED});
    // Marks the first step as already written, so that ending the job may produce a history entry
    // for the second step alone.
    stepOf(j, 0)->setHistoryWritten(1);
    ASSERT_EQ(queue.store(*j, 0), 0);
    ASSERT_EQ(registry_.insertJob(j, 1), 0);  // accounting was off meanwhile
    // Turned on only after the insertion, so the history entry expected below can come from
    // nothing but terminateJob.
    services_.accounting = true;
    LogCapture log(D::JOBFLOW | D::JOBQUEUE);
    const int removed = registry_.terminateJob(j, 1, true);
    EXPECT_GE(removed, 0);
    EXPECT_TRUE(log.has("TERMINATE_JOB: Job jhost.6 is terminating.\n"));
    EXPECT_TRUE(services_.has("proxies jhost.6"));
    EXPECT_FALSE(services_.has("history jhost.6.0"));  // written already
    EXPECT_TRUE(services_.has("history jhost.6.1"));
    EXPECT_FALSE(jobRegistered("jhost.6"));
    // The job was stored in the queue file above. A scan that now finds 0 jobs shows that
    // termination removed it from the file as well as from the trees.
    UiList<Job> left;
    EXPECT_EQ(queue.scan_all(left), 0);
    // The end of this line holds a size that the test does not fix, so just the beginning is
    // compared: rfind with position 0 matches at the start of the line or not at all.
    bool traced = false;
    for (const std::string &line : log.lines())
        traced |= line.rfind(
                      "int LmDaemon::terminateJob(Job*, int, Boolean): jhost.6 updated in "
                      "Job Queue -- Data size changed by +",
                      0) == 0;
    EXPECT_TRUE(traced);
    // The queue object still has its file open here, which does not hinder removal on a POSIX
    // system. The quotes keep the path a single shell word.
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST_F(RegistryJobs, AJobOfAnotherSchedulerStaysWhenOnlyBuiltInJobsEndHere) {
    LmJob *other = job(7, {Step::STATE_COMPLETED});
    other->setSchedulerId("ext-scheduler");
    ASSERT_EQ(registry_.insertJob(other, 0), 0);
    // With true as the last argument a job under another scheduler's id is left alone. The result
    // is 0 here and also in the call below that does remove the job, so the look-ups tell the two
    // apart, not the return value.
    EXPECT_EQ(registry_.terminateJob(other, 0, true), 0);
    EXPECT_TRUE(jobRegistered("jhost.7"));
    EXPECT_EQ(registry_.terminateJob(other, 0, false), 0);  // no job queue here
    EXPECT_FALSE(jobRegistered("jhost.7"));
    EXPECT_TRUE(services_.has("delete event ext-scheduler jhost.7@jhost"));
}

TEST_F(RegistryJobs, ANewStepWaitingForMachinesStandsOnTheQueuesOfThoseStillHoldingIt) {
    LmJob *j = job(8, {Step::STATE_REMOVE_PENDING, Step::STATE_RUNNING});
    // The step being removed gets four machines with different codes. Those with 6 and 7 are set
    // to running and queue the step; those with 3 and 11 keep their code and do not.
    assignMachines(*stepOf(j, 0), {{"j-a", 6}, {"j-b", 7}, {"j-c", 3}, {"j-d", 11}});
    assignMachines(*stepOf(j, 1), {{"j-a", 6}});
    ASSERT_EQ(registry_.insertJob(j, 1), 0);
    // A status belongs to a pair of step and machine, not to the machine: j-a reads running for
    // step 0 and still 6 for step 1.
    auto code = [&](int step, const char *m) {
        return stepOf(j, step)->machineStatus(machine(m))->state();
    };
    EXPECT_EQ(code(0, "j-a"), Status::STATUS_RUNNING);
    EXPECT_EQ(code(0, "j-b"), Status::STATUS_RUNNING);
    EXPECT_EQ(code(0, "j-c"), 3);
    EXPECT_EQ(code(0, "j-d"), 11);
    EXPECT_EQ(code(1, "j-a"), 6);  // a running step is not synchronised
    ScheddStep *r = registry_.findStep(string("jhost.8.0"), kLabel);
    EXPECT_EQ(r->refCount(), 4);  // tree, ours, the queues of j-a and j-b
    // A place on a machine's queue is a reference too. Taking the step off by each machine index
    // drops the count from 4 to 2, so the queues no longer hold the record when the registry goes.
    for (int i = 0; i < r->machineCount(); ++i) r->dequeueStep(i);
    r->rel_stepRef(kLabel);
    ScheddStep *other = registry_.findStep(string("jhost.8.1"), kLabel);
    other->dequeueStep(0);
    other->rel_stepRef(kLabel);
}

TEST_F(RegistryJobs, TreeDumpsListTheRecordsInKeyOrderAndNothingWhenEmpty) {
    {
        // Captures the log category the tree dumps write to. With empty trees even the heading is
        // left out.
        LogCapture log(0x8000);
        registry_.displayScheddStepTree("dump");
        registry_.displayScheddJobTree("dump");
        EXPECT_TRUE(log.lines().empty());
    }
    // Job 12 goes in before job 11, so the order of insertion differs from the key order the dump
    // has to show.
    ASSERT_EQ(registry_.insertJob(job(12, {Step::STATE_RUNNING}), 0), 0);
    ASSERT_EQ(registry_.insertJob(job(11, {Step::STATE_IDLE, Step::STATE_COMPLETED}), 0), 0);
    LogCapture log(0x8000);
    registry_.displayScheddStepTree("dump");
    registry_.displayScheddJobTree("dump");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "dump: Display ScheddStepTree: \n",
                               "Step id: jhost.11.0, State: IDLE \n",
                               "Step id: jhost.11.1, State: COMPLETED \n",
                               "Step id: jhost.12.0, State: RUNNING \n",
                               "dump: Display ScheddJobTree: \n",
                               "Job id: jhost.11 \n",
                               "Job id: jhost.12 \n",
                           }));
    string unknown("jhost.99");
    LogCapture again(0x8000);
    // A failed fetchJob dumps the job tree under its own name. The heading appears because jobs 11
    // and 12 are still registered; an empty tree would give no line.
    EXPECT_EQ(registry_.fetchJob(unknown), nullptr);
    EXPECT_TRUE(again.has("fetchJob: Display ScheddJobTree: \n"));
}

TEST_F(RegistryJobs, TheTreeLockIsTracedWithTheCallersLabel) {
    ASSERT_EQ(registry_.insertJob(job(13, {Step::STATE_IDLE}), 0), 0);
    LogCapture log(D::LOCKS);
    // A step look-up takes a share of the tree lock, which leaves the logged value at 1. The job
    // look-up further down takes the lock whole, and the value falls from 1 to 0.
    ScheddStep *r = registry_.findStep(string("jhost.13.0"), "caller");
    r->rel_stepRef("caller");
    EXPECT_TRUE(log.has("caller: Attempting to get share of globalScheddTreeLock, value = 1\n"));
    EXPECT_TRUE(log.has("caller: Got share of globalScheddTreeLock lock, value = 1\n"));
    EXPECT_TRUE(log.has("caller: Releasing globalScheddTreeLock, value = 1\n"));
    EXPECT_TRUE(
        log.has("virtual ScheddStep* LmDaemon::doFindStep(const string&, const char*): "
                "Step jhost.13.0 stepRef count incremented to 2.\n"));
    EXPECT_TRUE(log.has("caller: Step jhost.13.0 stepRef count decremented to 1.\n"));
    string id("jhost.13");
    // Takes no label, so its lock lines carry the function's own name; the caller's label appears
    // only on the release. Tree, step record and test make 3, hence the 2 in that line.
    ScheddJob *sj = registry_.findJob(id);
    sj->rel_jobRef("caller");
    EXPECT_TRUE(log.has("LmDaemon::findJob: Attempting to get globalScheddTreeLock, value = 1\n"));
    EXPECT_TRUE(log.has("LmDaemon::findJob: Got globalScheddTreeLock lock, value = 0\n"));
    EXPECT_TRUE(log.has("caller: Job jhost.13, jobRef count decremented to 2.\n"));
}

TEST_F(RegistryJobs, AtShutdownEveryJobLeavesTheTreesUntoldAndEveryHeartbeatStops) {
    LmJob *batch = job(21, {Step::STATE_IDLE, Step::STATE_IDLE});
    LmJob *interactive = job(22, {Step::STATE_RUNNING});
    // Set before insertion, because it is insertion that starts the heartbeat of an interactive
    // job.
    interactive->setKind(Job::INTERACTIVE);
    ASSERT_EQ(registry_.insertJob(batch, 0), 0);
    ASSERT_EQ(registry_.insertJob(interactive, 0), 0);
    IntervalTimer *heartbeat = services_.lastHeartbeat;
    ASSERT_NE(heartbeat, nullptr);
    ASSERT_GT(heartbeat->interval(), 0);
    // A holder that outlives the trees (a report still being sent).
    string id("jhost.22");
    ScheddJob *held = registry_.findJob(id);
    ASSERT_NE(held, nullptr);

    // Heartbeats are stopped while the records still exist. The timer is looked at for the last
    // time before releaseAll, which may free what it belongs to.
    registry_.stopHeartbeats(kLabel);
    EXPECT_EQ(heartbeat->interval(), 0);
    registry_.releaseAll(kLabel);
    for (const char *step : {"jhost.21.0", "jhost.21.1", "jhost.22.0"})
        EXPECT_FALSE(registered(step)) << step;
    EXPECT_FALSE(jobRegistered("jhost.21"));
    EXPECT_FALSE(jobRegistered("jhost.22"));
    EXPECT_EQ(registry_.jobCountLocked(), 0);
    EXPECT_EQ(services_.count("delete event"), 0);
    // Unlike deleteJob, which leaves the counters alone, releaseAll brings them back to zero.
    EXPECT_EQ(registry_.stepCounts(), StepCounts());
    EXPECT_EQ(batch->refCount(), 1);  // only the test's: the records are gone
    EXPECT_EQ(held->display_ref(), 1);
    held->rel_jobRef(kLabel);
    EXPECT_EQ(interactive->refCount(), 1);
    // Nothing of the old trees is left in the way of the same ids.
    EXPECT_EQ(registry_.insertJob(job(21, {Step::STATE_IDLE}), 0), 0);
}

// Before the process ends, a batch job's record that the trees release last
// is left to the end of the process, with the same lines; an interactive
// job's record is freed (its API queue goes), as is one another holder
// releases later.
TEST_F(RegistryJobs, AtExitTheLastReleaseLeavesABatchJobsRecordWithTheSameLines) {
    LmJob *batch = job(31, {Step::STATE_IDLE});
    LmJob *interactive = job(32, {Step::STATE_RUNNING});
    interactive->setKind(Job::INTERACTIVE);
    LmJob *laterBatch = job(33, {Step::STATE_IDLE});
    for (LmJob *j : {batch, interactive, laterBatch}) ASSERT_EQ(registry_.insertJob(j, 0), 0);
    string id("jhost.31");
    // Remembers the address and gives the reference back at once. The trees' release can then be
    // the last for job 31, and the test can still reach the record afterwards.
    ScheddJob *left = registry_.findJob(id);
    ASSERT_NE(left, nullptr);
    left->rel_jobRef(kLabel);
    string laterId("jhost.33");
    // Keeps its reference across releaseAll, so job 33's record is not released last by the trees
    // and follows the ordinary path when the test lets go.
    ScheddJob *held = registry_.findJob(laterId);
    ASSERT_NE(held, nullptr);

    LogCapture log(D::ALWAYS);
    // The second argument selects the behaviour for the end of the process. The log lines for 31
    // and 32 are the same although one record stays in memory and the other is freed.
    registry_.releaseAll(kLabel, true);
    for (const char *n : {"31", "32"}) {
        EXPECT_TRUE(log.has(std::string("test: Step jhost.") + n +
                            ".0 stepRef count decremented to 0. ScheddStep deleted.\n"))
            << n;
        EXPECT_TRUE(log.has(std::string("test: Job jhost.") + n +
                            ", jobRef count decremented to 0. Job deleted.\n"))
            << n;
    }
    EXPECT_FALSE(jobRegistered("jhost.31"));
    EXPECT_EQ(registry_.jobCountLocked(), 0);
    EXPECT_EQ(interactive->refCount(), 1) << "the interactive record is freed";
    EXPECT_TRUE(services_.has("api queue jhost.32"));
    EXPECT_EQ(laterBatch->refCount(), 2);
    held->rel_jobRef(kLabel);
    EXPECT_EQ(laterBatch->refCount(), 1) << "a later holder's release frees the record";
    // The record left for the end still holds its job; freed here so that
    // the test leaves nothing behind.
    ASSERT_EQ(batch->refCount(), 2) << "the batch record is left, holding its job";
    // Reading a record whose count is 0 is possible only because this kind of release left it in
    // memory. No later release will free it, so it is deleted directly, which lets go of the job.
    EXPECT_EQ(left->display_ref(), 0);
    delete left;
    EXPECT_EQ(batch->refCount(), 1);
}

TEST_F(RegistryJobs, AnInteractiveJobsHeartbeatStopsBeforeItsRecordGoes) {
    LmJob *j = job(14, {Step::STATE_RUNNING});
    j->setKind(Job::INTERACTIVE);
    ASSERT_EQ(registry_.insertJob(j, 0), 0);
    // Insertion made exactly one timer for the interactive job. Deletion then has to get rid of
    // the record along with its API queue, which the last check looks for.
    EXPECT_EQ(services_.heartbeatTimers, 1);
    registry_.deleteJob(j);
    EXPECT_FALSE(jobRegistered("jhost.14"));
    EXPECT_TRUE(services_.has("api queue jhost.14"));
}

}  // namespace
