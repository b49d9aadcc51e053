// The job and step store as the job events change it: a job and its
// steps go in and out together, a running step keeps its job, and every
// refusal leaves the store as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resmgr/JobStepStore.h"
#include "resmgr/commands/RmdEventInbound.h"
#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/model/test/ModelTestSupport.h"

namespace {
constexpr const char *kLabel = "JobStepStoreTest";

// A new job "host.<number>" of steps host.<number>.0 .. in the given
// states, held once by the caller.
Job *jobOf(int number, std::vector<int> states = {Step::STATE_IDLE}, const char *host = "h") {
    Job *job = Job::createJob();
    job->get_ref(kLabel);
    job->setScheddHost(string(host));
    job->setNumber(number);
    job->setId(string::format("%s.%d", host, number));
    // The steps are given a number but no id; the tests find them as "h.1.0", the job's id
    // followed by the step's number.
    for (size_t i = 0; i < states.size(); ++i) {
        Step *s = Step::createStep();
        s->setNumber(static_cast<int>(i));
        job->addStep(s);
        s->state(states[i]);
    }
    return job;
}

// A step as an update brings it: it has its full id but belongs to no job yet. The caller holds it
// once and releases it under kLabel.
Step *stepOf(const std::string &id) {
    Step *s = Step::createStep();
    s->get_ref(kLabel);
    s->setId(string(id.c_str()));
    return s;
}

bool stored(JobStepStore &store, const std::string &stepId) {
    Step *s = store.findStep(string(stepId.c_str()));
    // findStep returns the step with a reference for the caller, so each successful lookup needs a
    // release.
    if (s) s->rel_ref(kLabel);
    return s != nullptr;
}

// The returned job carries no reference of its own: it is good for comparing addresses, or for use
// while someone else holds the job. Null means that the step is not stored.
Job *jobOfStep(JobStepStore &store, const std::string &stepId) {
    Step *s = store.findStep(string(stepId.c_str()));
    if (!s) return nullptr;
    Job *job = s->job();
    s->rel_ref(kLabel);
    return job;
}
}  // namespace

TEST(JobStepStore, AddTwiceRefusesAndKeepsTheFirstJob) {
    JobStepStore store;
    Job *first = jobOf(1, {Step::STATE_IDLE, Step::STATE_IDLE});
    // Same id "h.1" but one step instead of two, so the step count below shows whose steps were
    // kept.
    Job *again = jobOf(1, {Step::STATE_IDLE});
    EXPECT_EQ(store.addJob(first), 0);
    EXPECT_EQ(store.addJob(again), -1);
    EXPECT_EQ(store.jobCount(), 1);
    EXPECT_EQ(store.stepCount(), 2);
    EXPECT_EQ(jobOfStep(store, "h.1.0"), first);
    first->rel_ref(kLabel);
    again->rel_ref(kLabel);
}

TEST(JobStepStore, UpdateJobReplacesTheJobAndItsSteps) {
    JobStepStore store;
    Job *old = jobOf(1, {Step::STATE_IDLE, Step::STATE_IDLE});
    Job *fresh = jobOf(1, {Step::STATE_RUNNING});
    Job *other = jobOf(2);
    ASSERT_EQ(store.addJob(old), 0);
    // A job not stored is added.
    EXPECT_EQ(store.updateJob(other), 0);
    EXPECT_EQ(store.updateJob(fresh), 0);
    // The two jobs are "h.2" and the replaced "h.1", with one step each.
    EXPECT_EQ(store.jobCount(), 2);
    EXPECT_EQ(store.stepCount(), 2) << "h.1.1 went with the old job";
    EXPECT_FALSE(stored(store, "h.1.1"));
    EXPECT_EQ(jobOfStep(store, "h.1.0"), fresh);
    for (Job *j : {old, fresh, other}) j->rel_ref(kLabel);
}

TEST(JobStepStore, DeleteKeepsAJobWithARunningStep) {
    // The answers are 0 for a deleted job, -2 for one kept because of an active step and -1 for an
    // unknown id. A single active step keeps the whole job, completed steps included, and a
    // starting step counts as active.
    struct Case {
        std::vector<int> states;
        int answer;
        int jobsLeft;
        int stepsLeft;
    } cases[] = {
        {{Step::STATE_COMPLETED, Step::STATE_RUNNING}, -2, 1, 2},
        {{Step::STATE_COMPLETED, Step::STATE_IDLE}, 0, 0, 0},
        {{Step::STATE_STARTING}, -2, 1, 1},
    };
    for (const Case &c : cases) {
        JobStepStore store;
        Job *job = jobOf(7, c.states);
        ASSERT_EQ(store.addJob(job), 0);
        EXPECT_EQ(store.deleteJob(string("h.7")), c.answer);
        EXPECT_EQ(store.jobCount(), c.jobsLeft);
        EXPECT_EQ(store.stepCount(), c.stepsLeft);
        // Asked after either outcome, an id that was never stored gives -1 and not the -2 of a
        // refusal.
        EXPECT_EQ(store.deleteJob(string("h.8")), -1);
        job->rel_ref(kLabel);
    }
}

TEST(JobStepStore, UpdateStepReplacesAStoredStepInItsJob) {
    JobStepStore store;
    Job *job = jobOf(3, {Step::STATE_IDLE, Step::STATE_IDLE});
    ASSERT_EQ(store.addJob(job), 0);
    // The id names the stored job "h.3" but a step it lacks: an update replaces steps and never
    // adds one.
    Step *unknown = stepOf("h.3.9");
    EXPECT_EQ(store.updateStep(unknown), -1);
    EXPECT_EQ(job->stepCount(), 2) << "the job is not touched";

    Step *update = stepOf("h.3.1");
    update->state(Step::STATE_RUNNING);
    EXPECT_EQ(store.updateStep(update), 0);
    Step *now = store.findStep(string("h.3.1"));
    // The store takes over the very object it was given, not a copy of it.
    ASSERT_EQ(now, update);
    // The update came without a job, so the replacement has to link it to the job of the step it
    // replaces.
    EXPECT_EQ(now->job(), job);
    EXPECT_EQ(now->state(), Step::STATE_RUNNING);
    now->rel_ref(kLabel);
    EXPECT_EQ(job->stepCount(), 2);
    EXPECT_EQ(store.stepCount(), 2);
    unknown->rel_ref(kLabel);
    update->rel_ref(kLabel);
    job->rel_ref(kLabel);
}

TEST(JobStepStore, StateChangeStoresTheCompletionDataAlsoWithoutAChange) {
    JobStepStore store;
    Job *job = jobOf(4, {Step::STATE_RUNNING});
    ASSERT_EQ(store.addJob(job), 0);
    struct Case {
        int state;
        // Whether the change is logged. The first case repeats the state the step already has:
        // nothing is logged, yet its data must be stored.
        bool traced;
    } cases[] = {{Step::STATE_RUNNING, false}, {Step::STATE_COMPLETED, true}};
    for (const Case &c : cases) {
        // A new capture for each case, so the count below covers one change only.
        model_test::CapturedLog log(D::ALWAYS);
        JobStateChangeRmEvent record;
        // The id is cut at the "@", so this finds "h.4.0".
        record.stepId = string("h.4.0@elsewhere");
        record.state = c.state;
        // The values depend on the state, so the second case cannot pass on what the first one
        // stored.
        record.completionTime = 1234 + c.state;
        record.completionCode = 256 + c.state;
        record.usage.emplace();
        record.usage->ru.ru_utime.tv_sec = 5 + c.state;
        EXPECT_EQ(store.changeStepState(record), 0);
        EXPECT_EQ(log.count("state change"), c.traced ? 1 : 0);
        Step *s = store.findStep(string("h.4.0"));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->state(), c.state);
        EXPECT_EQ(s->completionTime(), 1234 + c.state);
        EXPECT_EQ(s->completionCode(), 256 + c.state);
        // The total equals this record's usage alone: a record replaces the earlier usage. Adding
        // them up would leave the second case with both.
        EXPECT_EQ(s->usageTotal().ru.ru_utime.tv_sec, 5 + c.state);
        s->rel_ref(kLabel);
    }
    JobStateChangeRmEvent unknown;
    unknown.stepId = string("h.4.5");
    EXPECT_EQ(store.changeStepState(unknown), -1);
    job->rel_ref(kLabel);
}

TEST(JobStepStore, JobManagerChangesOnlyForAStoredJob) {
    JobStepStore store;
    Job *job = jobOf(5);
    ASSERT_EQ(store.addJob(job), 0);
    EXPECT_EQ(store.changeJobMgr(string("h.6"), string("other")), -1);
    EXPECT_EQ(store.changeJobMgr(string("h.5"), string("other")), 0);
    // Read through the test's own pointer, which shows that the stored job was changed in place.
    EXPECT_TRUE(job->jobManager() == "other");
    EXPECT_EQ(store.jobCount(), 1);
    job->rel_ref(kLabel);
}

// Events as they arrive: a delete event's id is cut at its first "@", an
// empty all-jobs event changes nothing and a machine event leaves the
// store alone.
TEST(JobStepStore, ReceivedEventsChangeTheStore) {
    JobStepStore store;
    Job *job = jobOf(9, {Step::STATE_IDLE});
    AddJobRmEvent add;
    add.job(job);
    applyRmEvent(store, add);
    EXPECT_EQ(store.jobCount(), 1);

    // An empty list must not be taken to mean that no jobs are left, which would clear the store.
    AllJobsRmEvent none;
    applyRmEvent(store, none);
    MachineUpdateRmEvent machine;
    // The host has the name the job's id begins with, so a machine event that touched jobs by host
    // would show in the counts.
    machine.machines.addHost(string("h"));
    applyRmEvent(store, machine);
    EXPECT_EQ(store.jobCount(), 1);
    EXPECT_EQ(store.stepCount(), 1);

    DeleteJobRmEvent del;
    del.jobId = string("h.9@h.9@x");
    applyRmEvent(store, del);
    EXPECT_EQ(store.jobCount(), 0);
    EXPECT_EQ(store.stepCount(), 0);
    job->rel_ref(kLabel);
}

// Readers hold what they read: steps copied for a query keep their job
// after the job is deleted from the store.
TEST(JobStepStore, HeldStepsOutliveTheirDeletion) {
    JobStepStore store;
    Job *job = jobOf(11, {Step::STATE_IDLE, Step::STATE_COMPLETED});
    ASSERT_EQ(store.addJob(job), 0);
    // Gives up the test's own reference, so after the deletion below only the held entries keep
    // the job alive.
    job->rel_ref(kLabel);
    std::vector<JobStepStore::Held> held = store.heldSteps(kLabel);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(store.deleteJob(string("h.11")), 0);
    for (const JobStepStore::Held &h : held) {
        // The pointer is compared by address only; reading the id on the next line is what needs
        // the job to be still alive.
        EXPECT_EQ(h.job, job);
        EXPECT_TRUE(h.job->id() == "h.11");
    }
    // The label must be the one given to heldSteps, under which the references were taken.
    releaseHeld(held, kLabel);
}
