// The job's own fields, its credentials and cluster information in both
// stream forms; the job-queue route context, in which the job travels
// without its steps; and the job-queue key.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// The credential is returned as a bare pointer on which no reference is taken, so its count is
// still the one the constructor gave. The group id is 20 for both names the tests use; name and
// uid are what tell two credentials apart.
Credential *claim(const char *name, int64_t uid) {
    auto *c = new Credential;
    c->insert(ZQ_CredentialUserName, Element::allocate_string(name));
    c->insert(ZQ_CredentialUid, Element::allocate_int64(uid));
    c->insert(ZQ_CredentialGid, Element::allocate_int64(20));
    return c;
}

// expectFields checks these same literals, so a value changed here has to change there too. The
// two credentials differ in name and uid, so that a form which swapped the two slots would show.
void fill(Job &job) {
    job.setScheddHost("sched.example");
    job.setNumber(42);
    job.setName("nightly");
    // The key differs from the number 42, because a job without a key of its own answers with its
    // number, and a lost key would then go unseen.
    job.setJobQueueKey(4001);
    job.setJobType(Job::TYPE_PVM);
    job.setSubmitTime(1700000000);
    job.setRequeue(1);
    job.setJobManager("mgr.example");
    job.setExecutables(3);
    job.credential(*claim("ann", 1001));
    job.submittingCredential(*claim("bob", 1002));
    auto *info = new ClusterInfo;
    info->targetCluster = "east";
    info->moved = 1;
    info->appendScheddHistory("s1");
    info->moreClusters.insert(string("north"));
    job.setClusterInfo(info);
    // The capture lasts until the function returns, so it spans the creation of both steps and
    // their state changes.
    CapturedLog quiet(0);
    for (int i = 0; i < 2; ++i) {
        auto *step = new Step;
        step->setNumber(i);
        step->state(Step::STATE_PENDING);
        job.addStep(step);
    }
}

// The step count is a parameter because it is the one thing here that depends on the route
// context: 2 in the plain one, 0 in the job-queue one.
void expectFields(Job &copy, int steps) {
    EXPECT_TRUE(copy.name() == "nightly");
    EXPECT_EQ(copy.number(), 42);
    EXPECT_EQ(copy.jobQueueKey(), 4001);
    EXPECT_EQ(copy.jobType(), Job::TYPE_PVM);
    EXPECT_EQ(copy.submitTime(), 1700000000);
    EXPECT_EQ(copy.requeue(), 1);
    EXPECT_TRUE(copy.jobManager() == "mgr.example");
    EXPECT_EQ(copy.executables(), 3);
    ASSERT_NE(copy.credential(), nullptr);
    EXPECT_TRUE(copy.userName() == "ann");
    EXPECT_EQ(copy.credential()->uid(), 1001u);
    // The copy's job holds the one reference to the credential it read. A count of 2 would mean
    // that decoding kept a reference nobody gives back.
    EXPECT_EQ(copy.credential()->refCount(), 1);
    ASSERT_NE(copy.submittingCredential(), nullptr);
    EXPECT_TRUE(copy.submittingCredential()->userName() == "bob");
    ASSERT_NE(copy.clusterInfo(), nullptr);
    EXPECT_TRUE(copy.clusterInfo()->targetCluster == "east");
    EXPECT_EQ(copy.clusterInfo()->moved, 1);
    // The size is asserted before the element is read, so a lost history ends the check here
    // instead of indexing an empty list.
    ASSERT_EQ(copy.clusterInfo()->scheddHistory.size(), 1);
    EXPECT_TRUE(copy.clusterInfo()->scheddHistory[0] == "s1");
    ASSERT_EQ(copy.clusterInfo()->moreClusters.size(), 1);
    EXPECT_EQ(copy.stepCount(), steps);
}

// The job read back into a new job (the tagged form through the factory).
Job *readBack(Job &job, uint32_t context, bool tagged) {
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
        s.routeContext = context;
        return tagged ? job.route(s) : job.routeFastPath(s);
    });
    // The untagged form fills an object that already exists, so the job is made first. The tagged
    // form starts from null and lets route_decode make the object from the type it reads.
    Job *fresh = tagged ? nullptr : Job::createJob();
    Element *decoded = fresh;
    int ok = decodeRecord(bytes, [&](ZqStream &s) {
        s.routeContext = context;
        return tagged ? Element::route_decode(s, decoded) : fresh->routeFastPath(s);
    });
    // A failed read can still leave an object behind: always the job made above in the untagged
    // form, perhaps none in the tagged one. It is given back here, so callers see just null.
    if (!ok) {
        if (decoded) decoded->deallocate();
        return nullptr;
    }
    return dynamic_cast<Job *>(decoded);
}

TEST(JobFieldsTest, BothFormsCarryTheFieldsCredentialsAndClusterInformation) {
    Job job;
    fill(job);
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        // The holder owns the copy and releases it at the end of each round. The static_cast below
        // needs no check of its own, as readBack has already been through a dynamic_cast.
        ElementHolder copy(readBack(job, 0, tagged));
        ASSERT_NE(copy.get(), nullptr);
        expectFields(*static_cast<Job *>(copy.get()), 2);
    }
}

TEST(JobFieldsTest, InTheJobQueueContextTheStepsStayOut) {
    Job job;
    fill(job);
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        ElementHolder copy(readBack(job, RouteContext::JOB_QUEUE, tagged));
        ASSERT_NE(copy.get(), nullptr);
        expectFields(*static_cast<Job *>(copy.get()), 0);
    }
    // Read into a job that has steps, the job-queue record leaves them.
    Job target;
    // One step here against two in the written job tells the outcomes apart: 0 would mean the
    // steps were cleared, 2 replaced, 3 appended, and 1 that they were left alone.
    target.addStep(new Step);
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
        s.routeContext = RouteContext::JOB_QUEUE;
        return job.routeFastPath(s);
    });
    ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) {
        s.routeContext = RouteContext::JOB_QUEUE;
        return target.routeFastPath(s);
    }));
    EXPECT_EQ(target.stepCount(), 1);
}

// Zero stands for "no key of its own": after 900 is set and then 0, the key is the number 17
// again.
TEST(JobFieldsTest, TheJobQueueKeyIsTheNumberUnlessTheJobHasOneOfItsOwn) {
    Job job;
    job.setNumber(17);
    EXPECT_EQ(job.jobQueueKey(), 17);
    job.setJobQueueKey(900);
    EXPECT_EQ(job.jobQueueKey(), 900);
    job.setJobQueueKey(0);
    EXPECT_EQ(job.jobQueueKey(), 17);
}

TEST(JobFieldsTest, CreateNewHandsOverOneReference) {
    Job *job = Job::createNew("holder");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->refCount(), 1);
    // rel_ref returns the count that remains. At 0 the caller's reference was the last one, so the
    // job is not touched after this.
    EXPECT_EQ(job->rel_ref("holder"), 0);
}

TEST(JobFieldsTest, CutRecordsAndForeignPartsFail) {
    Job job;
    fill(job);
    model_test::expectTruncationsFail(job);
    // A job whose credential slot holds a step.
    Step intruder;
    // The record is put together by hand as type, tag, value and end marker. With the end in place
    // it is complete, so the failure comes from the step in the credential's slot and not from a
    // short record.
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
        int type = ZQ_TYPE_JOB, tag = ZQ_JobCredential, end = ZQ_SPEC_END_OF_CONTEXT;
        return s.route(type) && s.route(tag) && intruder.route(s) && s.route(end);
    });
    Element *decoded = nullptr;
    EXPECT_FALSE(
        decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    // The failed read hands back no half-built job, so there is nothing to release here.
    EXPECT_EQ(decoded, nullptr);
}

}  // namespace
