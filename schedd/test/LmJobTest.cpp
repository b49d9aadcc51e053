// The daemon's job: its own fields in the job-queue record and nowhere
// else, through a memory stream and through a real job queue file, its
// credentials shared with the other jobs of the same user, and its
// notification test.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/security/CredentialPool.h"
#include "runtime/store/JobQueue.h"
#include "schedd/RouteWords.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

// Fills each field the routing tests look at with a value other than zero or empty, so a field
// that fails to travel shows up. Bit 40 lies above the low 32 bits, so a flag word cut to 32 bits
// anywhere on the way would no longer compare equal. Callers give the job back with
// rel_ref("test").
LmJob *filledJob() {
    LmJob *job = makeJob("qhost", 12, {Step::STATE_IDLE, Step::STATE_RUNNING});
    job->jobFlags = LmJobStructure::CLUSTER_INPUT_COPIED | (1ull << 40);
    job->moveSpoolStepCount = 2;
    job->moveSpoolText = "not routed";
    job->setSchedulerId("ext");
    return job;
}

// Encodes the job and decodes it under the same route word, starting from a null element so that
// route_decode has to supply the object. The copy comes back with a "test" reference that the
// caller must release, or as null when the result is not an LmJob. The checks are EXPECT because
// gtest's ASSERT macros can't be used in a function that returns a value.
LmJob *roundTrip(LmJob &job, uint32_t word) {
    Element *decoded = nullptr;
    EXPECT_TRUE(decodeRecord(word, encodeRecord(word, [&](ZqStream &s) { return job.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *copy = dynamic_cast<LmJob *>(decoded);
    EXPECT_NE(copy, nullptr);
    if (copy) copy->get_ref("test");
    return copy;
}

TEST(LmJobRouting, TheFlagWordAndTheMoveSpoolCountTravelOnlyInTheJobQueue) {
    LmJob *job = filledJob();
    struct Case {
        uint32_t word;
        bool carried;
    };
    // Only the JOB_QUEUE word carries the two fields; under the other two words the copy must hold
    // zeros, as nothing was read for them.
    for (const Case &c : {Case{ScheddRoute::JOB_QUEUE, true},
                          Case{ScheddRoute::ALL_JOBS_TO_CM, false}, Case{0, false}}) {
        LmJob *copy = roundTrip(*job, c.word);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->jobFlags, c.carried ? job->jobFlags : 0u) << std::hex << c.word;
        EXPECT_EQ(copy->moveSpoolStepCount, c.carried ? 2 : 0);
        // The text was set in filledJob, so an empty one here proves it stays behind under all
        // three words, while the scheduler id below arrives under all three.
        EXPECT_TRUE(copy->moveSpoolText.empty());
        EXPECT_TRUE(copy->schedulerId() == "ext");
        // The job queue keeps each step in a record of its own.
        ASSERT_EQ(copy->stepCount(), c.carried ? 0 : 2);
        JobStep::Cursor cursor = nullptr;
        if (!c.carried) {
            // A decoded step must be the daemon's own step type, not just the runtime's.
            EXPECT_NE(dynamic_cast<LmStep *>(copy->getFirstJobStep(cursor)), nullptr);
        }
        copy->rel_ref("test");
    }
    job->rel_ref("test");
}

TEST(LmJobRouting, FieldsByCode) {
    LmJob *job = filledJob();
    ElementHolder flags(job->fetch(ZQ_JobFlags));
    int64_t value = 0;
    // The flag word is handed out as a signed 64-bit integer, so it is cast back to unsigned
    // before the comparison.
    ASSERT_TRUE(flags.get() && flags->to_int64(value));
    EXPECT_EQ(static_cast<uint64_t>(value), job->jobFlags);
    {
        // The capture lives in its own block and covers just the unknown code: fetch returns null
        // and logs exactly one line, which carries the message number.
        LogCapture log(0x20082);
        EXPECT_EQ(job->fetch(ZQ_Specification(22999)), nullptr);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find("7628-568"), std::string::npos);
    }
    // A return of 1 means only that the insert was not refused. The string given for the flags and
    // the unknown code below also return 1, whereas the job id that does not fit returns 0.
    EXPECT_EQ(job->insert(ZQ_JobMoveSpoolStepCount, Element::allocate_int(7)), 1);
    EXPECT_EQ(job->moveSpoolStepCount, 7);
    job->decrementMoveSpoolStepCount();
    EXPECT_EQ(job->moveSpoolStepCount, 6);
    EXPECT_EQ(job->insert(ZQ_JobFlags, Element::allocate_string("not a number")), 1);
    EXPECT_EQ(job->insert(ZQ_Specification(22999), Element::allocate_int(1)), 1);
    // A field of the runtime's job that does not fit is refused as the
    // runtime refuses it.
    EXPECT_EQ(job->insert(ZQ_JobId, Element::allocate_int(5)), 0);
    job->rel_ref("test");
}

TEST(LmJobRouting, AJobQueueFileKeepsTheDaemonsFieldsAndStepClusters) {
    InstalledConfig config("east: type = cluster\n    local = true\nwest: type = cluster\n");
    char dir[] = "/tmp/tarvex-schedd-queue-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/job_queue";
    LmJob *job = filledJob();
    JobStep::Cursor cursor = nullptr;
    auto *step = static_cast<LmStep *>(job->getFirstJobStep(cursor));
    step->stepVars().flags = StepVars::SCALE_ACROSS;
    step->addStepCluster(InstalledConfig::cluster("east"));
    step->addStepCluster(InstalledConfig::cluster("west"));
    // Only the first association, east, gets a job map. West is left without one, which is why a
    // single association is expected after the read.
    step->stepClusters()->associations.firstLink()->elem->attribute->jobMap =
        std::make_unique<LmClusterAttribute::Buffer>(5, 'j');
    {
        // The block closes the writing queue before the file is opened again, so the job read
        // below comes from the file and not from the first queue object. The second open has no
        // O_CREAT and relies on the file made here.
        JobQueue queue(
            path.c_str(), O_RDWR | O_CREAT, 0600, [](const char *) {}, JobQueue::JOB_QUEUE);
        ASSERT_EQ(queue.store(*job, 0), 0);
    }
    JobQueue queue(
        path.c_str(), O_RDWR, 0600, [](const char *) {}, JobQueue::JOB_QUEUE);
    UiList<Job> jobs;
    ASSERT_EQ(queue.scan_all(jobs), 1);
    auto *read = dynamic_cast<LmJob *>(jobs.firstLink()->elem);
    ASSERT_NE(read, nullptr);
    read->get_ref("test");
    EXPECT_EQ(read->jobFlags, job->jobFlags);
    EXPECT_EQ(read->moveSpoolStepCount, 2);
    // A null cursor starts the walk from the beginning; the old value belongs to the walk over the
    // other job.
    cursor = nullptr;
    auto *readStep = dynamic_cast<LmStep *>(read->getFirstJobStep(cursor));
    ASSERT_NE(readStep, nullptr);
    ASSERT_NE(readStep->stepClusters(), nullptr);
    ASSERT_EQ(readStep->stepClusters()->associations.count(), 1);  // west had no job map
    EXPECT_TRUE(readStep->stepClusters()->associations.firstLink()->elem->object->name() == "east");
    read->rel_ref("test");
    jobs.destroy();
    job->rel_ref("test");
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(LmJobNotification, AnySettingOtherThanOneAndThreeWantsToHear) {
    struct Case {
        std::vector<int> settings;
        int notify;
    };
    // One step outside 1 and 3 is enough, wherever it stands: {3, 4, 1} gives 1 because of the 4
    // in the middle. A setting of 0 counts as wanting to hear, and a job without steps gives 0.
    const Case cases[] = {{{}, 0}, {{1, 3}, 0}, {{1, 2}, 1}, {{0}, 1}, {{3, 4, 1}, 1}};
    for (const Case &c : cases) {
        LmJob *job = makeJob("nhost", 1, std::vector<int>(c.settings.size(), 0));
        JobStep::Cursor cursor = nullptr;
        Step *step = job->getFirstJobStep(cursor);
        // The job has one step per setting, so the step is valid at each write. The step fetched
        // after the last setting is never used, nor is the first one when there are no settings.
        for (int setting : c.settings) {
            step->stepVars().notification = setting;
            step = job->getNextJobStep(cursor);
        }
        EXPECT_EQ(job->jobNotification(), c.notify);
        job->rel_ref("test");
    }
}

// In this daemon the jobs of one user hold one credential object; a job
// whose credential changes (read anew, in either form, or given another)
// takes its own, and the others keep theirs, byte for byte.
Credential *claimOf(const char *name, int64_t uid) {
    // Each call makes a new object, so two claims for the same user are equal in content but
    // differ in address. That lets the tests prove sharing by comparing pointers.
    auto *c = new Credential;
    c->insert(ZQ_CredentialUserName, Element::allocate_string(name));
    c->insert(ZQ_CredentialUid, Element::allocate_int64(uid));
    c->insert(ZQ_CredentialGid, Element::allocate_int64(100));
    return c;
}

TEST(LmJobCredentials, JobsOfOneUserShareOneCredentialThatAChangeInOneLeavesAlone) {
    installModel();
    ASSERT_NE(CredentialPool::enabled(), nullptr);
    char dir[] = "/tmp/tarvex-schedd-cred-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/job_queue";
    {
        JobQueue queue(
            path.c_str(), O_RDWR | O_CREAT, 0600, [](const char *) {}, JobQueue::JOB_QUEUE);
        for (int number : {1, 2}) {
            LmJob *job = makeJob("chost", number, {Step::STATE_IDLE});
            job->credential(*claimOf("ann", 1001));
            job->submittingCredential(*claimOf("ann", 1001));
            ASSERT_EQ(queue.store(*job, 0), 0);
            job->rel_ref("test");
        }
    }
    JobQueue queue(
        path.c_str(), O_RDWR, 0600, [](const char *) {}, JobQueue::JOB_QUEUE);
    UiList<Job> jobs;
    ASSERT_EQ(queue.scan_all(jobs), 2);
    Job *first = jobs.firstLink()->elem;
    Job *second = jobs.firstLink()->next->elem;
    // These references keep both jobs usable after jobs.destroy() at the end of the test.
    first->get_ref("test");
    second->get_ref("test");
    ASSERT_NE(first->credential(), nullptr);
    EXPECT_EQ(first->credential(), second->credential());
    EXPECT_EQ(first->credential(), second->submittingCredential());

    // Gives the job's record bytes in either form: tagged through route, untagged through
    // routeFastPath.
    auto bytesOf = [](Job &job, bool tagged) {
        return encodeRecord(ScheddRoute::JOB_QUEUE, [&](ZqStream &s) {
            return tagged ? job.route(s) : job.routeFastPath(s);
        });
    };
    // Both forms are recorded before the first job is touched, as the baseline for every later
    // check of the second job.
    const std::vector<char> secondTagged = bytesOf(*second, true);
    const std::vector<char> secondUntagged = bytesOf(*second, false);
    // This record changes one credential and keeps the other: after the read the first job must
    // hold bob as its credential, yet still share ann's object as its submitting credential.
    LmJob *bob = makeJob("chost", 1, {Step::STATE_IDLE});
    bob->credential(*claimOf("bob", 1002));
    bob->submittingCredential(*claimOf("ann", 1001));
    // SCOPED_TRACE names the step that failed, since the same checks run after several changes. A
    // failed ASSERT leaves only this lambda, not the whole test.
    auto expectSecondAsStored = [&](const char *after) {
        SCOPED_TRACE(after);
        ASSERT_NE(second->credential(), nullptr);
        EXPECT_TRUE(second->credential()->userName() == "ann");
        EXPECT_EQ(second->credential()->uid(), 1001u);
        EXPECT_EQ(bytesOf(*second, true), secondTagged);
        EXPECT_EQ(bytesOf(*second, false), secondUntagged);
    };
    for (bool tagged : {true, false}) {
        // Read in place into the first job, whose credentials are the
        // shared object.
        std::vector<char> bytes = bytesOf(*bob, tagged);
        if (tagged) {
            // Because the pointer is not null, route_decode reads into the existing job rather
            // than supplying a new one as in roundTrip.
            Element *into = first;
            ASSERT_TRUE(decodeRecord(ScheddRoute::JOB_QUEUE, bytes,
                                     [&](ZqStream &s) { return Element::route_decode(s, into); }));
        } else {
            ASSERT_TRUE(decodeRecord(ScheddRoute::JOB_QUEUE, bytes,
                                     [&](ZqStream &s) { return first->routeFastPath(s); }));
        }
        EXPECT_EQ(first->credential()->uid(), 1002u);
        EXPECT_EQ(first->submittingCredential(), second->credential());
        expectSecondAsStored(tagged ? "a tagged read" : "an untagged read");
        // Back to ann: the pooled object again.
        first->credential(*claimOf("ann", 1001));
        // This also restores the starting state, so the untagged pass again begins with a
        // credential that both jobs hold.
        EXPECT_EQ(first->credential(), second->credential());
    }
    // Given another credential, then one equal to the shared one but
    // resolved here: neither is the shared one.
    first->credential(*claimOf("carl", 1003));
    expectSecondAsStored("another credential given");
    auto *resolved = new Credential;
    ASSERT_EQ(resolved->getCredentials("root"), 0);
    first->credential(*resolved);
    auto *rootClaim = claimOf("root", 0);
    // Both jobs now name root, but only the first one's credential was resolved, and the two must
    // stay apart. The second job changes here, so its recorded bytes no longer apply from this
    // point.
    second->credential(*rootClaim);
    EXPECT_NE(first->credential(), second->credential());
    EXPECT_TRUE(first->credential()->resolved());
    EXPECT_FALSE(second->credential()->resolved());
    bob->rel_ref("test");
    jobs.destroy();
    first->rel_ref("test");
    second->rel_ref("test");
    EXPECT_EQ(std::system(("rm -rf '" + std::string(dir) + "'").c_str()), 0);
}

TEST(LmJobCredentials, ThePoolForgetsIdentitiesNoJobHolds) {
    installModel();
    CredentialPool *pool = CredentialPool::enabled();
    ASSERT_NE(pool, nullptr);
    LmJob *kept = makeJob("phost", 1, {Step::STATE_IDLE});
    kept->credential(*claimOf("kept", 5000));
    // The uids run from 6000 to 7999, all distinct and clear of 5000. Each job is released within
    // its own pass, so only the kept identity still has a holder afterwards.
    for (int i = 0; i < 2000; ++i) {
        LmJob *job = makeJob("phost", 2, {Step::STATE_IDLE});
        job->credential(*claimOf("passing", 6000 + i));
        job->rel_ref("test");
    }
    // Swept as it doubles: a bounded multiple of the live identities.
    EXPECT_LE(pool->size(), 256u);
    LmJob *again = makeJob("phost", 3, {Step::STATE_IDLE});
    // A fresh claim for uid 5000 must lead to the object the kept job already holds. Had the pool
    // dropped that entry while it was in use, the two jobs would hold different objects.
    again->credential(*claimOf("kept", 5000));
    EXPECT_EQ(again->credential(), kept->credential());
    EXPECT_EQ(kept->credential()->uid(), 5000u);
    again->rel_ref("test");
    kept->rel_ref("test");
}

}  // namespace
