/*
 * These tests drive Step and Job objects directly and check both their visible state and the exact
 * text of the log lines they write. CapturedLog takes a mask of categories and collects the lines
 * logged while it lives, so each test opens it after the setup whose lines it doesn't want to see.
 * The routing tests fill an object, encode it into a byte record, decode that into another object
 * and compare field by field. Steps added to a job belong to that job by reference count, while
 * steps standing alone are owned by the test.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/model/test/ModelTestSupport.h"
#include "runtime/sync/Semaphore.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// Long enough to live on the heap, so that a trace printed from a freed
// step shows up under the address sanitizer.
const char *const kStepId = "a-host-name-of-some-length.42.0";

// The unique_ptr deletes the step itself. A step made here must not go through a get_ref and
// rel_ref pair, because the release to zero deletes it too; the reference tests use a plain new
// instead.
std::unique_ptr<Step> stepNamed(const char *id) {
    auto step = std::make_unique<Step>();
    step->setId(id);
    return step;
}

TEST(StepStateTest, ChangeLogsAlwaysAndMovesTheStates) {
    auto step = stepNamed("h.1.0");
    CapturedLog log(D::ALWAYS);
    time_t before = time(nullptr);
    step->state(Step::STATE_PENDING);
    // The line shows three states: the previous, the current and the new one. A fresh step has
    // IDLE for the first two. After this change they become IDLE and PENDING, so the next change
    // prints IDLE, PENDING, RUNNING.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "ZQ: Step h.1.0: state change IDLE(old)->IDLE(cur)->PENDING(new)\n"});
    EXPECT_EQ(step->state(), Step::STATE_PENDING);
    EXPECT_EQ(step->previousState(), Step::STATE_IDLE);
    EXPECT_EQ(step->recordedState(), Step::STATE_PENDING);
    EXPECT_GE(step->stateChangeTime(), before);

    step->state(Step::STATE_RUNNING);
    EXPECT_TRUE(log.has("ZQ: Step h.1.0: state change IDLE(old)->PENDING(cur)->RUNNING(new)\n"));
    EXPECT_EQ(step->previousState(), Step::STATE_PENDING);
}

// Setting the state a step already has must not shift the history. If it did, the previous state
// would turn from PENDING into RUNNING and the way the step got here would be lost.
TEST(StepStateTest, SameStateChangesNothing) {
    auto step = stepNamed("h.1.0");
    {
        CapturedLog quiet(0);
        step->state(Step::STATE_PENDING);
        step->state(Step::STATE_RUNNING);
    }
    int64_t changed = step->stateChangeTime();
    // Every category is switched on, so an empty log shows that the repeated state is silent in
    // all of them, not just in the one the change is normally logged under.
    CapturedLog log(~0ULL);
    step->state(Step::STATE_RUNNING);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(step->previousState(), Step::STATE_PENDING);
    EXPECT_EQ(step->stateChangeTime(), changed);
}

TEST(StepStateTest, StateNames) {
    // The codes have gaps, so the names can't be read from a plain array by position without
    // filling the holes. The last six cases probe 12, values between 13 and 20, the first value
    // past 22, and a negative one.
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {0, "IDLE"},
        {1, "PENDING"},
        {2, "STARTING"},
        {3, "RUNNING"},
        {4, "COMPLETE_PENDING"},
        {5, "REJECT_PENDING"},
        {6, "REMOVE_PENDING"},
        {7, "VACATE_PENDING"},
        {8, "COMPLETED"},
        {9, "REJECTED"},
        {10, "REMOVED"},
        {11, "VACATED"},
        {13, "NOT_RUN"},
        {20, "PREEMPTED"},
        {21, "PREEMPT_PENDING"},
        {22, "RESUME_PENDING"},
        {12, "UNKNOWN"},
        {14, "UNKNOWN"},
        {15, "UNKNOWN"},
        {19, "UNKNOWN"},
        {23, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const Case &c : cases) EXPECT_STREQ(Step::stateName(c.code), c.name) << c.code;
}

TEST(StepTest, TypeCodesAndJobStepOfOne) {
    Step step;
    EXPECT_EQ(step.type(), 17);
    EXPECT_EQ(step.sub_type(), 50);
    // The caller keeps the position in the cursor, and getFirstJobStep sets it. A step acts as a
    // list holding just itself, and asking again after the end gives null again rather than
    // starting over.
    JobStep::Cursor cursor = nullptr;
    EXPECT_EQ(step.getFirstJobStep(cursor), &step);
    EXPECT_EQ(step.getNextJobStep(cursor), nullptr);
    EXPECT_EQ(step.getNextJobStep(cursor), nullptr);
    EXPECT_EQ(step.size(), 1);
}

TEST(StepTest, UserHoldSetsItsBitAndTheHoldTime) {
    Step step;
    time_t before = time(nullptr);
    step.setUserHold();
    EXPECT_EQ(step.flags() & 0x10, 0x10);
    // Masking out the hold bit shows that nothing else in the flags was touched. The time is
    // bracketed by two clock readings because its exact second can't be known beforehand.
    EXPECT_EQ(step.flags() & ~0x10, 0);
    EXPECT_GE(step.userHoldTime(), before);
    EXPECT_LE(step.userHoldTime(), time(nullptr));
}

TEST(StepTest, MessagesAppendUnderTheMessagesLock) {
    auto step = stepNamed("h.1.0");
    CapturedLog log(D::LOCKS);
    step->messages("first. ");
    step->messages("second.");
    EXPECT_TRUE(step->messages() == "first. second.");
    // The trace carries the function's full signature as text, so a change to the parameter type
    // or its spelling changes the expected lines as well.
    const char *fn = "void Step::messages(const string&)";
    EXPECT_TRUE(log.has(std::string(fn) + ": Attempting to get messages lock, value = 1\n"));
    EXPECT_TRUE(log.has(std::string(fn) + ": Got messages lock, value = 0\n"));
    EXPECT_TRUE(log.has(std::string(fn) + ": Releasing messages lock, value = 0\n"));
    // Each append logs three lines: attempt, got and releasing. Two appends make six, which also
    // shows that reading the messages above logged nothing under this category. The release line
    // is written while the lock is still held, hence its value of 0.
    EXPECT_EQ(log.lines().size(), 6u);
}

TEST(StepTest, SuccessorsAddOnceAndRemove) {
    Step first, second, third;
    first.addSucc(&second);
    first.addSucc(&third);
    // Adding the same successor again leaves the count at 2, and removing it twice is harmless:
    // the second removal finds nothing and the third step stays in the list.
    first.addSucc(&second);
    EXPECT_EQ(first.successors().count(), 2);
    first.removeSucc(&second);
    first.removeSucc(&second);
    ASSERT_EQ(first.successors().count(), 1);
    EXPECT_EQ(first.successors().firstLink()->elem, &third);
}

TEST(StepLockTest, LockTracesNameTheStepAndTheLine) {
    auto step = stepNamed("h.1.0");
    auto stream = NetRecordStream::overMemory();
    CapturedLog log(D::LOCKS);
    // The lock is taken once with a stream and once without, and both leave the same kind of
    // trace. A write lock takes the value from 1 to 0, while a read lock leaves it at 1. The
    // release line shows the value before the lock is given back, so it tells which kind was held.
    step->contextLock(stream.get());
    step->contextUnLock(stream.get());
    step->contextReadLock(nullptr);
    step->contextUnLock(nullptr);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "virtual void Step::contextLock(ZqStream*)-1605: Attempting to lock Step h.1.0 "
            "for write, value = 1\n",
            "virtual void Step::contextLock(ZqStream*): Got Step write lock, value = 0\n",
            "virtual void Step::contextUnLock(ZqStream*)-1619: Releasing lock on Step h.1.0 , "
            "value = 0\n",
            "virtual void Step::contextReadLock(ZqStream*)-1612: Attempting to lock Step "
            "h.1.0 for read, value = 1\n",
            "virtual void Step::contextReadLock(ZqStream*): Got Step read lock, value = 1\n",
            "virtual void Step::contextUnLock(ZqStream*)-1619: Releasing lock on Step h.1.0 , "
            "value = 1\n",
        }));
}

TEST(StepLockTest, NullStepIsLoggedAndIgnored) {
    auto stream = NetRecordStream::overMemory();
    CapturedLog log(D::LOCKS);
    // The static forms accept a null step, where a virtual call would have no object to work on.
    // Their lines still name the context methods, and the same line numbers appear here as in the
    // traces of a real step.
    Step::lockStep(nullptr, stream.get());
    Step::readLockStep(nullptr, nullptr);
    Step::unlockStep(nullptr, stream.get());
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "virtual void Step::contextLock(ZqStream*): Attempt to lock null Step exclusive "
                  "at line 1605\n",
                  "virtual void Step::contextReadLock(ZqStream*): Attempt to lock null Step shared "
                  "at line 1612\n",
                  "virtual void Step::contextUnLock(ZqStream*): Attempt to release lock on null "
                  "Step at line 1619\n",
              }));
    // Routed into the history record nothing is logged, not even for a null step.
    stream->routeContext = RouteContext::HISTORY;
    Step::lockStep(nullptr, stream.get());
    EXPECT_EQ(log.lines().size(), 3u);
}

// Runs op on another thread; true when it finished within the bound (a
// guard against hanging, not a measure of speed).
bool finishesOnAnotherThread(const std::function<void()> &op) {
    // The event is shared with the worker, because after a timeout this function returns while the
    // worker may still be running and may post later. An event on this stack would be gone by
    // then.
    auto done = std::make_shared<Event>();
    std::thread worker([op, done] {
        op();
        done->do_post(1);
    });
    int value = 0;
    bool finished = done->timedWait(30000, &value);
    if (finished) {
        worker.join();
    } else {
        // Joining a worker that is stuck on a lock would hang the whole test run. Detaching it is
        // also required before the thread object is destroyed, since destroying a joinable thread
        // ends the program.
        worker.detach();
    }
    return finished;
}

TEST(StepLockTest, HistoryRecordTakesNoLockWhileAnotherThreadHoldsIt) {
    auto step = stepNamed("h.1.0");
    auto history = NetRecordStream::overMemory();
    history->routeContext = RouteContext::HISTORY;
    step->contextLock(nullptr);  // held by this thread for write
    CapturedLog log(D::LOCKS);
    // The calls run on a second thread because the write lock belongs to this one. Had any of them
    // tried to take the lock, the worker would block, never post, and the helper would return
    // false.
    EXPECT_TRUE(finishesOnAnotherThread([&] {
        step->contextReadLock(history.get());
        step->contextLock(history.get());
        step->contextUnLock(history.get());
    }));
    EXPECT_TRUE(log.lines().empty());
    // This gives back the write lock taken above. The worker's unlock with the history stream has
    // to leave the lock alone, or it would be released twice.
    step->contextUnLock(nullptr);
}

TEST(StepLockTest, OtherRouteContextsTakeTheLock) {
    struct Case {
        // The first case passes no stream at all, so its context value is never seen by the lock
        // calls. The others show that a stream only skips the lock for the history context, not
        // merely by being there.
        bool withStream;
        uint32_t context;
    } cases[] = {{false, 0}, {true, 0}, {true, RouteContext::JOB_QUEUE}, {true, 0x27000001}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.context);
        auto step = stepNamed("h.1.0");
        auto stream = NetRecordStream::overMemory();
        stream->routeContext = c.context;
        ZqStream *s = c.withStream ? stream.get() : nullptr;
        // A writer on another thread holds the lock until this thread's
        // attempt has been traced; then the read lock follows the release.
        step->contextLock(nullptr);
        // The log opens after the write lock is taken, so the lines counted below come from the
        // reader and from the writer's release.
        CapturedLog log(D::LOCKS);
        std::thread reader([&] {
            step->contextReadLock(s);
            step->contextUnLock(s);
        });
        // The reader logs its attempt before it blocks, which makes that line a signal that it has
        // reached the lock. The loop polls for it at one millisecond intervals and gives up after
        // 30000 rounds, so a missing trace fails the test instead of hanging it.
        for (int i = 0; i < 30000 && log.count("for read") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(log.count("Got Step read lock"), 0);
        step->contextUnLock(nullptr);
        // Joining first makes sure the reader has logged that it got the lock before the line is
        // counted.
        reader.join();
        EXPECT_EQ(log.count("Got Step read lock"), 1);
    }
}

// Reports its own destruction through a flag of the test, since a deleted step can't be asked
// anything. The flag has to outlive the step.
class CountedStep : public Step {
  public:
    explicit CountedStep(bool *gone) : gone_(gone) {}
    ~CountedStep() override { *gone_ = true; }

  private:
    bool *gone_;
};

TEST(StepRefTest, ReleaseToZeroDeletesAndTracesFromACopy) {
    bool gone = false;
    auto *step = new CountedStep(&gone);
    step->setId(kStepId);
    CapturedLog log(D::REFCOUNT);
    EXPECT_EQ(step->get_ref("holder"), 1);
    // A new step starts at a count of 0, so the first get_ref gives 1 and this release brings it
    // back to 0 and deletes the step. The trace for 0 still needs the id, and the test must not
    // touch the step from here on. A null label is printed as NULL.
    EXPECT_EQ(step->rel_ref(nullptr), 0);
    EXPECT_TRUE(gone);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            std::string("+REF(STEP): ") + kStepId + ": count incremented to 1, label holder.\n",
            std::string("-REF(STEP): ") + kStepId + ": count decremented to 0, label NULL.\n",
        }));
}

TEST(StepRefTest, TracesOnlyWithTheReferenceCategory) {
    auto *step = new Step;
    // Other categories are on but the reference one is not, so four count changes must leave no
    // line. The last release deletes the step, which is why it is neither owned by a smart pointer
    // nor deleted here.
    CapturedLog log(D::ALWAYS | D::MACHINE);
    step->get_ref("a");
    step->get_ref("b");
    step->rel_ref("b");
    step->rel_ref("a");
    EXPECT_TRUE(log.lines().empty());
}

// Two state changes are made so that the previous state (PENDING) differs from the current one
// (RUNNING). A decoder that mixed the two up would be caught.
void fillStep(Step &step) {
    step.setId(kStepId);
    step.setNumber(4);
    step.state(Step::STATE_PENDING);
    step.state(Step::STATE_RUNNING);
    step.setUserHold();
    step.messages("started on n1.");
}

// Fixed values are compared with literals, but the two times come from the clock during filling
// and can only be compared with the original.
void expectFilled(Step &copy, const Step &original) {
    EXPECT_TRUE(copy.id() == kStepId);
    EXPECT_EQ(copy.number(), 4);
    EXPECT_EQ(copy.state(), Step::STATE_RUNNING);
    EXPECT_EQ(copy.previousState(), Step::STATE_PENDING);
    EXPECT_EQ(copy.recordedState(), Step::STATE_RUNNING);
    EXPECT_EQ(copy.stateChangeTime(), original.stateChangeTime());
    EXPECT_EQ(copy.flags(), Step::USER_HOLD);
    EXPECT_EQ(copy.userHoldTime(), original.userHoldTime());
    EXPECT_TRUE(copy.messages() == "started on n1.");
}

TEST(StepRoutingTest, TaggedAndUntaggedFormsRoundTrip) {
    Step step;
    {
        CapturedLog quiet(0);
        fillStep(step);
    }
    // The tagged form names its type, so route_decode can create the object itself from a null
    // pointer. The untagged form carries no such help and needs a step that already exists, as the
    // second half of the test shows.
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return step.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *tagged = dynamic_cast<Step *>(decoded);
    ASSERT_NE(tagged, nullptr);
    expectFilled(*tagged, step);
    // The test received this object from the decoder and hands it back through deallocate once the
    // checks are done.
    tagged->deallocate();

    Step untagged;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return step.routeFastPath(s); }),
                             [&](ZqStream &s) { return untagged.routeFastPath(s); }));
    expectFilled(untagged, step);
}

TEST(StepRoutingTest, TruncatedRecordsFail) {
    Step step;
    {
        CapturedLog quiet(0);
        fillStep(step);
    }
    model_test::expectTruncationsFail(step);
}

// --- Job ---

TEST(JobTest, ResmgrJobIdBuildsTheIdFromHostAndNumber) {
    // With no id of its own, a job gets one from host and number: "h" and 42 give "h.42", and the
    // host follows after an @ as "h.42@h". An id set beforehand, as "c.7", is kept, and only the
    // part after the @ comes from the host.
    struct Case {
        const char *ownId;  // null: none
        const char *host;
        int number;
        const char *resmgrId;
        const char *id;
    } cases[] = {
        {nullptr, "h", 42, "h.42@h", "h.42"},
        {"", "h", 42, "h.42@h", "h.42"},
        {"c.7", "h", 42, "c.7@h", "c.7"},
    };
    for (const Case &c : cases) {
        Job job;
        job.setScheddHost(c.host);
        job.setNumber(c.number);
        if (c.ownId) job.setId(c.ownId);
        EXPECT_TRUE(job.resmgrjobid() == c.resmgrId) << job.resmgrjobid().c_str();
        EXPECT_TRUE(job.id() == c.id);
    }
}

TEST(JobTest, ResmgrJobIdFollowsAHostChange) {
    Job job;
    job.setScheddHost("h");
    job.setNumber(42);
    EXPECT_TRUE(job.resmgrjobid() == "h.42@h");
    // The first call has already produced the id "h.42". Both halves must follow the new host;
    // keeping the earlier id would give "h.42@g".
    job.setScheddHost("g");
    EXPECT_TRUE(job.resmgrjobid() == "g.42@g");
}

TEST(JobTest, StepsInOrderNamedAfterTheJob) {
    Job job;
    job.setScheddHost("h");
    job.setNumber(42);
    Step *steps[3];
    for (int i = 0; i < 3; ++i) {
        steps[i] = new Step;
        steps[i]->setNumber(i);
        // Adding a step takes one reference, sets the step's pointer to the job and names it after
        // the job's id and the step's number. The number is therefore set first: step 2 of "h.42"
        // becomes "h.42.2". No delete follows, as the job releases its steps.
        job.addStep(steps[i]);
        EXPECT_EQ(steps[i]->refCount(), 1);
        EXPECT_EQ(steps[i]->job(), &job);
    }
    EXPECT_TRUE(steps[2]->id() == "h.42.2");
    EXPECT_EQ(job.stepCount(), 3);
    JobStep::Cursor cursor = nullptr;
    EXPECT_EQ(job.getFirstJobStep(cursor), steps[0]);
    EXPECT_EQ(job.getNextJobStep(cursor), steps[1]);
    EXPECT_EQ(job.getNextJobStep(cursor), steps[2]);
    EXPECT_EQ(job.getNextJobStep(cursor), nullptr);
    // Starting over with a cursor that has run to its end begins at the first step again.
    EXPECT_EQ(job.getFirstJobStep(cursor), steps[0]);
}

TEST(JobTest, JobReleasesItsStepsWhenItGoes) {
    bool keptGone = false, droppedGone = false;
    auto *kept = new CountedStep(&keptGone);
    auto *dropped = new CountedStep(&droppedGone);
    {
        Job job;
        job.addStep(kept);
        job.addStep(dropped);
        // This step now has two references, the job's and the holder's. When the job goes, it
        // drops to 1 and survives, while the other step drops from 1 to 0 and is deleted.
        kept->get_ref("holder");
    }
    EXPECT_TRUE(droppedGone);
    EXPECT_FALSE(keptGone);
    // The surviving step must not keep a pointer to a job that no longer exists.
    EXPECT_EQ(kept->job(), nullptr);
    kept->rel_ref("holder");
    EXPECT_TRUE(keptGone);
}

TEST(JobRefTest, TraceNamesTheIdAndTheAddress) {
    auto *job = new Job;
    job->setId("h.42");
    // Two jobs may share an id, so the trace adds the address. The expected name is built up front
    // because the release below deletes the job.
    std::string name = string::format("h.42(%p)", static_cast<void *>(job)).c_str();
    CapturedLog log(D::REFCOUNT);
    EXPECT_EQ(job->get_ref("holder"), 1);
    EXPECT_EQ(job->rel_ref(nullptr), 0);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "+REF(JOB): " + name + ": count incremented to 1, label holder.\n",
                               "-REF(JOB): " + name + ": count decremented to 0, label NULL.\n",
                           }));
}

// The job's id is set before the steps are added, since their ids are derived from it. The
// messages differ per step, so swapped steps would show.
void fillJob(Job &job) {
    job.setScheddHost("sched.example");
    job.setNumber(42);
    job.setId("sched.example.42");
    for (int i = 0; i < 2; ++i) {
        auto *step = new Step;
        step->setNumber(i);
        {
            CapturedLog quiet(0);
            step->state(Step::STATE_PENDING);
        }
        step->messages(string::format("step %d", i));
        job.addStep(step);
    }
}

void expectFilled(Job &copy) {
    EXPECT_TRUE(copy.id() == "sched.example.42");
    EXPECT_EQ(copy.number(), 42);
    EXPECT_TRUE(copy.scheddHost() == "sched.example");
    // Stops this helper when the count is wrong, so the loop below can rely on two steps. It does
    // not stop the calling test.
    ASSERT_EQ(copy.stepCount(), 2);
    JobStep::Cursor cursor = nullptr;
    int i = 0;
    for (Step *step = copy.getFirstJobStep(cursor); step; step = copy.getNextJobStep(cursor), ++i) {
        EXPECT_TRUE(step->id() == string::format("sched.example.42.%d", i));
        EXPECT_EQ(step->job(), &copy);
        // Just the job's own reference may remain; a higher count would mean that decoding leaves
        // the step undeletable.
        EXPECT_EQ(step->refCount(), 1);
        EXPECT_EQ(step->state(), Step::STATE_PENDING);
        EXPECT_TRUE(step->messages() == string::format("step %d", i));
    }
}

TEST(JobRoutingTest, TaggedAndUntaggedFormsRoundTrip) {
    Job job;
    fillJob(job);
    Element *decoded = nullptr;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return job.route(s); }),
                             [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    auto *tagged = dynamic_cast<Job *>(decoded);
    ASSERT_NE(tagged, nullptr);
    expectFilled(*tagged);
    tagged->deallocate();

    Job untagged;
    ASSERT_TRUE(decodeRecord(encodeRecord([&](ZqStream &s) { return job.routeFastPath(s); }),
                             [&](ZqStream &s) { return untagged.routeFastPath(s); }));
    expectFilled(untagged);
}

TEST(JobRoutingTest, DecodingReplacesTheSteps) {
    Job job;
    fillJob(job);
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) { return job.routeFastPath(s); });
    Job target;
    // The target starts with three steps and the record holds two. The check expects exactly those
    // two; appending would have left five.
    target.addStep(new Step);
    target.addStep(new Step);
    target.addStep(new Step);
    ASSERT_TRUE(decodeRecord(bytes, [&](ZqStream &s) { return target.routeFastPath(s); }));
    expectFilled(target);
}

TEST(JobRoutingTest, BadStepCountsAndTruncationsFail) {
    // Untagged: id, number, host, kind, scheduler id, submit host, port,
    // then the count.
    for (int count : {-1, Job::kMaxSteps + 1}) {
        // The fields are written by hand in the order the untagged job reads them, so a change to
        // that order has to be repeated here.
        std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
            string id("h.1"), host("h"), scheduler, submitHost("s");
            int number = 1, kind = 0, port = 0;
            return s.route(id) && s.route(number) && s.route(host) && s.route(kind) &&
                   s.route(scheduler) && s.route(submitHost) && s.route(port) && s.route(count);
        });
        Job job;
        EXPECT_FALSE(decodeRecord(bytes, [&](ZqStream &s) { return job.routeFastPath(s); }))
            << count;
    }
    Job job;
    fillJob(job);
    model_test::expectTruncationsFail(job);
}

TEST(JobRoutingTest, AStepListHoldingAnotherTypeFails) {
    // The tagged step list of a job holding a job where a step belongs.
    Job inner;
    // The record is put together by hand because a Job can't be made to hold another job as a
    // step. The entry is well formed in itself, so the refusal has to come from checking its type.
    std::vector<char> bytes = encodeRecord([&](ZqStream &s) {
        int tag = ZQ_JobSteps, count = 1, end = ZQ_SPEC_END_OF_CONTEXT, type = ZQ_TYPE_JOB;
        return s.route(type) && s.route(tag) && s.route(count) && inner.route(s) && s.route(end);
    });
    Element *decoded = nullptr;
    EXPECT_FALSE(
        decodeRecord(bytes, [&](ZqStream &s) { return Element::route_decode(s, decoded); }));
    // A failed decode leaves the pointer null, so the caller has nothing to release.
    EXPECT_EQ(decoded, nullptr);
}

}  // namespace
