// The events on a stream: each kind is made by the context factory from its
// type code and reads back what was written; a cut event fails to read.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/model/test/ModelTestSupport.h"
#include "runtime/security/Credential.h"

namespace {
// The same label is given to each get_ref and to the rel_ref that ends it.
constexpr const char *kLabel = "RmEventsTest";

// The event read back from its fast form into a fresh object of its type
// code; null when the reading failed.
RmEvent *roundTrip(RmEvent &event) {
    Context *made = Context::allocate_context(event.sub_type());
    auto *copy = dynamic_cast<RmEvent *>(made);
    if (!copy) return nullptr;
    // The reference is taken before decoding, so a failed read can give the object up the same way
    // as a finished one. On success the reference passes to the caller, who must release it.
    copy->get_ref(kLabel);
    std::vector<char> bytes =
        model_test::encodeRecord([&](ZqStream &s) { return event.routeFastPath(s); });
    if (!model_test::decodeRecord(bytes, [&](ZqStream &s) { return copy->routeFastPath(s); })) {
        copy->rel_ref(kLabel);
        return nullptr;
    }
    return copy;
}

// Builds job q.3 with steps numbered 0 and 1. The credential is filled in for root, an account
// name that Unix systems normally have.
Job *twoStepJob() {
    Job *job = Job::createJob();
    job->setScheddHost(string("q"));
    job->setNumber(3);
    job->setId(string("q.3"));
    auto *owner = new Credential;
    owner->getCredentials(string("root"));
    job->credential(*owner);
    for (int i = 0; i < 2; ++i) {
        Step *s = Step::createStep();
        s->setNumber(i);
        job->addStep(s);
    }
    return job;
}
}  // namespace

TEST(RmEvents, EachKindReadsBackWhatWasWritten) {
    // A case pairs a maker with a check of the copy. The check casts without testing the type, so
    // it relies on the type code having made the same kind of event as the maker did.
    struct Case {
        std::function<RmEvent *()> make;
        std::function<void(RmEvent &)> check;
    };
    const Case cases[] = {
        {[] { auto *e = new AddJobRmEvent; e->job(twoStepJob()); return e; },
         [](RmEvent &e) {
             Job *job = static_cast<AddJobRmEvent &>(e).job();
             // A failed ASSERT leaves only this lambda, so the loop below still goes on to release
             // both events.
             ASSERT_NE(job, nullptr);
             EXPECT_TRUE(job->id() == "q.3");
             EXPECT_EQ(job->stepCount(), 2);
         }},
        {[] { auto *e = new DeleteJobRmEvent; e->jobId = string("q.3@x"); return e; },
         [](RmEvent &e) { EXPECT_TRUE(static_cast<DeleteJobRmEvent &>(e).jobId == "q.3@x"); }},
        {[] {
             auto *e = new JobStateChangeRmEvent;
             e->stepId = string("q.3.1");
             e->state = Step::STATE_COMPLETED;
             // The usage is optional and must be created before its fields are set. The case after
             // this one leaves it out and expects it absent, so presence itself has to travel, not
             // just zeros.
             e->usage.emplace();
             e->usage->ru.ru_stime.tv_sec = 77;
             // Larger than 32 bits can hold, so a narrowed time would be noticed.
             e->completionTime = 1LL << 34;
             e->completionCode = 512;
             return e;
         },
         [](RmEvent &e) {
             auto &c = static_cast<JobStateChangeRmEvent &>(e);
             EXPECT_TRUE(c.stepId == "q.3.1");
             EXPECT_EQ(c.state, Step::STATE_COMPLETED);
             ASSERT_TRUE(c.usage.has_value());
             EXPECT_EQ(c.usage->ru.ru_stime.tv_sec, 77);
             EXPECT_EQ(c.completionTime, 1LL << 34);
             EXPECT_EQ(c.completionCode, 512);
         }},
        {[] { auto *e = new JobStateChangeRmEvent; e->stepId = string("q.3.0"); return e; },
         [](RmEvent &e) { EXPECT_FALSE(static_cast<JobStateChangeRmEvent &>(e).usage); }},
        {[] {
             auto *e = new AllJobsRmEvent;
             Job *a = twoStepJob(), *b = twoStepJob();
             // Both jobs start as q.3; renaming the second lets the check tell them apart and see
             // that the order was kept.
             b->setId(string("q.4"));
             e->addJob(a);
             e->addJob(b);
             return e;
         },
         [](RmEvent &e) {
             const auto &jobs = static_cast<AllJobsRmEvent &>(e).jobs();
             ASSERT_EQ(jobs.size(), 2u);
             EXPECT_TRUE(jobs[1]->id() == "q.4");
         }},
        {[] {
             auto *e = new UpdateStepRmEvent;
             // The step belongs to no job here, so its id is set directly instead of following
             // from a job's id and a step number.
             Step *s = Step::createStep();
             s->setId(string("q.3.1"));
             s->state(Step::STATE_RUNNING);
             e->step(s);
             return e;
         },
         [](RmEvent &e) {
             Step *s = static_cast<UpdateStepRmEvent &>(e).step();
             ASSERT_NE(s, nullptr);
             EXPECT_TRUE(s->id() == "q.3.1");
             EXPECT_EQ(s->state(), Step::STATE_RUNNING);
         }},
        {[] {
             auto *e = new JobIdChangedRmEvent;
             e->oldJobId = string("q.3");
             e->newJobId = string("r.1");
             e->jobManager = string("r");
             // The old and new step ids are parallel lists: q.3.0 becomes r.1.0.
             e->oldStepIds = {string("q.3.0")};
             e->newStepIds = {string("r.1.0")};
             return e;
         },
         [](RmEvent &e) {
             auto &c = static_cast<JobIdChangedRmEvent &>(e);
             EXPECT_TRUE(c.oldJobId == "q.3" && c.newJobId == "r.1" && c.jobManager == "r");
             ASSERT_EQ(c.newStepIds.size(), 1u);
             EXPECT_TRUE(c.newStepIds[0] == "r.1.0");
         }},
        {[] { auto *e = new MachineDownRmEvent; e->machineName = string("m1"); return e; },
         [](RmEvent &e) { EXPECT_TRUE(static_cast<MachineDownRmEvent &>(e).machineName == "m1"); }},
        {[] {
             auto *e = new AllMachinesRmEvent;
             e->machines.addHost(string("m1"));
             e->machines.addHost(string("m2"));
             return e;
         },
         [](RmEvent &e) {
             EXPECT_EQ(static_cast<AllMachinesRmEvent &>(e).machines.hosts().size(), 2u);
         }},
        {[] { return new ResourceManagerUpRmEvent; }, [](RmEvent &e) { EXPECT_EQ(e.eventType, 6); }},
    };
    for (const Case &c : cases) {
        RmEvent *event = c.make();
        // This reference keeps the event alive for both encodings and is released at the end of
        // the pass.
        event->get_ref(kLabel);
        // Set here for every kind, since the scheduler id belongs to the base event and must
        // travel with each of them.
        event->schedulerId = string("sched-1");
        SCOPED_TRACE(event->type_name());
        RmEvent *copy = roundTrip(*event);
        // Stops the whole test, because the checks that follow use the copy.
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->eventType, event->eventType);
        EXPECT_TRUE(copy->schedulerId == "sched-1");
        c.check(*copy);
        // Every shorter form fails to read.
        std::vector<char> bytes =
            model_test::encodeRecord([&](ZqStream &s) { return event->routeFastPath(s); });
        // Every cut length needs its own decode, so the work grows with the record. Events of 400
        // bytes or more are left out of this part.
        if (bytes.size() < 400) {
            model_test::expectEveryTruncationFails(bytes, [&](ZqStream &s) {
                // Each attempt gets a new object, so fields filled by one cut record cannot help
                // the next one.
                RmEvent *fresh = dynamic_cast<RmEvent *>(Context::allocate_context(event->sub_type()));
                fresh->get_ref(kLabel);
                // The result is kept in a local because the object may be gone once its reference
                // is released.
                int ok = fresh->routeFastPath(s);
                fresh->rel_ref(kLabel);
                return ok;
            });
        }
        // Releases the reference that roundTrip took and passed on.
        copy->rel_ref(kLabel);
        event->rel_ref(kLabel);
    }
}
