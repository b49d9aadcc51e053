/*
 * Checks a job queue kept in a dbm pair (.dir and .pag) and a journal (.log) by taking it through
 * stores, updates, scans, damage, cut-off writes and full file systems. The usual path is to write
 * through one queue, close it, open the same path again and compare what scanAll() collects from
 * the scan. The fixture holds the path and an error log that the queue fills through a callback:
 * access failures land there, refusals do not. A writer must be closed before the next one opens
 * the path, or the open fails with EBUSY. Closing folds the journal into the pair unless
 * setFoldAtClose(false) was called, and the tests that edit the pair with dbm calls depend on that
 * fold.
 */
#include "runtime/store/JobQueue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <memory>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "StoreTestSupport.h"
#include "runtime/base/Error.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/QueueDbm.h"
#include "runtime/store/QueueJournal.h"
#include "runtime/store/QueueKey.h"
#include "runtime/store/RecordFrame.h"

namespace {

// Target of the queue's error callback. record() is static so that it can be passed as a plain
// function pointer, with the log's address handed over beside it; an empty list means that no
// access failure was reported.
struct ErrorLog {
    std::vector<std::string> functions;
    static void record(ErrorLog *log, const char *function) { log->functions.push_back(function); }
};

// What a scan found, by job number: the step numbers and their messages.
struct Found {
    // The three vectors run in parallel: index i is the same step in each of them, in the order in
    // which the job lists its steps.
    std::vector<int> steps;
    std::vector<std::string> messages;
    std::vector<int> states;
};

// The map sorts by job number and so hides the order of the scan; a test that checks the order
// passes a vector, which receives the numbers as the jobs arrive.
std::map<int, Found> scanAll(JobQueue &q, std::vector<int> *order = nullptr) {
    std::map<int, Found> found;
    int n = q.scan([&](Job *job) {
        // Indexing creates the entry at once, so a job without steps still counts as found.
        Found &f = found[job->number()];
        if (order) order->push_back(job->number());
        // A null cursor starts the walk at the first step; the two calls then move it along until
        // they return null.
        JobStep::Cursor c = nullptr;
        for (Step *s = job->getFirstJobStep(c); s; s = job->getNextJobStep(c)) {
            f.steps.push_back(s->number());
            f.messages.push_back(std::string(s->messages().c_str()));
            f.states.push_back(s->state());
        }
        // The callback owns the job it is handed and has to release it; the texts were copied into
        // strings before this.
        job->deallocate();
        return 0;
    });
    // A job handed over twice would share one map entry, so the scan's own count would exceed the
    // map's size and fail here.
    EXPECT_EQ(n, static_cast<int>(found.size()));
    return found;
}

class JobQueueTest : public ::testing::Test {
  protected:
    // Declared before path, whose initializer calls dir.file(): members are initialized in the
    // order of their declaration.
    TempDir dir;
    string path = dir.file("job_queue");
    ErrorLog errors;

    // Builds a new queue object on the same path at each call. It throws a ZqError pointer when
    // the queue refuses to open, so a test that reopens must first let go of its earlier writer.
    std::unique_ptr<JobQueue> open(int flags = O_RDWR | O_CREAT) {
        return std::make_unique<JobQueue>(path.c_str(), flags, 0660, &ErrorLog::record, &errors,
                                          JobQueue::JOB_QUEUE);
    }

    // Stores with the replace flag set, so a job of the same number is overwritten. The job is
    // released right after the store, and what a later scan returns is therefore read from the
    // queue, not from this object.
    void storeJob(JobQueue &q, int number, int steps, int bytes = 64) {
        Job *job = makeJob(number, steps, bytes);
        EXPECT_EQ(q.store(*job, 1), 0) << number;
        job->deallocate();
    }
};

TEST_F(JobQueueTest, TheFilesAreTheDbmPairOfTheQueuesName) {
    // As the daemon creates its queues: file-creation mask 0 meanwhile.
    mode_t mask = umask(0);
    // The mode asked for is 0660; under a common mask of 022 the files would come out as 0640 and
    // the check of the permissions below would fail.
    auto q = open();
    umask(mask);
    struct stat st;
    EXPECT_EQ(stat((path + ".dir").c_str(), &st), 0);
    EXPECT_EQ(stat((path + ".pag").c_str(), &st), 0);
    // st holds the data of the .pag file here, as the second stat() overwrote the first.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(JobQueueTest, StoredJobsComeBackWithTheirStepsInKeyOrder) {
    {
        // The numbers are stored out of order (30, 4, 17), so an ascending scan cannot be mere
        // insertion order. The block closes the queue, which makes the scan below read from the
        // files.
        auto q = open();
        storeJob(*q, 30, 1);
        storeJob(*q, 4, 3, 2048);
        storeJob(*q, 17, 2);
    }
    auto q = open();
    std::vector<int> order;
    std::map<int, Found> found = scanAll(*q, &order);
    EXPECT_EQ(order, (std::vector<int>{4, 17, 30}));
    EXPECT_EQ(found[4].steps, (std::vector<int>{0, 1, 2}));
    // makeJob() fills the messages of step i with the letter 'a' + i, so step 1 holds 2048 times
    // 'b'; mixed-up steps would show.
    EXPECT_EQ(found[4].messages[1], std::string(2048, 'b'));
    EXPECT_EQ(found[17].steps, (std::vector<int>{0, 1}));
    EXPECT_EQ(q->damagedRecords(), 0);

    // The other way to read the queue: the jobs are gathered in a list, and the caller takes them
    // out and releases them.
    UiList<Job> list;
    EXPECT_EQ(q->scan_all(list), 3);
    while (Job *j = list.delete_first()) j->deallocate();
}

TEST_F(JobQueueTest, AStepUpdateIsWhatTheNextScanSees) {
    auto q = open();
    Job *job = makeJob(8, 2, 10);
    ASSERT_EQ(q->store(*job, 1), 0);
    JobStep::Cursor c = nullptr;
    // Called only to place the cursor on step 0; the next call then returns step 1.
    job->getFirstJobStep(c);
    Step *second = job->getNextJobStep(c);
    second->state(Step::STATE_COMPLETED);
    // Adds to the step's text instead of replacing it: ten times 'b' becomes ten times 'b'
    // followed by " and done".
    second->messages(" and done");
    // The step must still belong to its job here, since an update of a step without a job is
    // refused with EINVAL; the job is released only afterwards.
    ASSERT_EQ(q->update(*second), 0);
    job->deallocate();
    // Assigning open() directly would build the second writer while the first still holds the
    // files, and that open would fail with EBUSY.
    q.reset();

    q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found[8].states, (std::vector<int>{0, Step::STATE_COMPLETED}));
    EXPECT_EQ(found[8].messages[1], std::string(10, 'b') + " and done");
}

TEST_F(JobQueueTest, AJobUpdateAddsAndDropsSteps) {
    auto q = open();
    storeJob(*q, 5, 2);
    long long withTwo = q->dataSize();
    Job *changed = makeJob(5, 0, 0);
    // Against the stored steps 0 and 1, the list 0 and 3 keeps one step, drops one and adds one,
    // and leaves a gap in the numbers.
    for (int n : {0, 3}) {
        Step *s = Step::createStep();
        s->setNumber(n);
        changed->addStep(s);
    }
    ASSERT_EQ(q->update(*changed), 0);
    changed->deallocate();
    EXPECT_EQ(scanAll(*q)[5].steps, (std::vector<int>{0, 3}));

    // Step 0 gets the same 64 bytes as in the first store, so the total can only be below withTwo
    // if the records of the other steps are gone.
    Job *fewer = makeJob(5, 1, 64);
    ASSERT_EQ(q->update(*fewer), 0);
    fewer->deallocate();
    EXPECT_EQ(scanAll(*q)[5].steps, (std::vector<int>{0}));
    EXPECT_LT(q->dataSize(), withTwo) << "the dropped step records are gone";
}

// The job record alone is written only where the job's steps are stored as
// they are; otherwise the whole job is, and no step record is left over.
TEST_F(JobQueueTest, AJobRecordUpdateWritesTheJobAloneOnlyOverTheSameSteps) {
    const struct {
        const char *what;
        int stepsStored;  // -1: the job is not stored
        int stepsNow;
        bool wholeJob;
    } cases[] = {{"the same steps", 2, 2, false},
                 {"a step more", 1, 2, true},
                 {"a step fewer", 3, 1, true},
                 {"no step any more", 1, 0, true},
                 {"a job not stored", -1, 2, true}};
    // Gives each case file names of its own, such as updated1 and fresh1, so that no case sees
    // records of another.
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ++run;
        // The same kind within one case names the same files: the second call with "updated"
        // reopens what the first one wrote.
        auto queueAt = [&](const char *kind) {
            string name = dir.file((kind + std::to_string(run)).c_str());
            return std::make_unique<JobQueue>(name.c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                                              JobQueue::JOB_QUEUE);
        };
        auto q = queueAt("updated");
        if (c.stepsStored >= 0) storeJob(*q, 7, c.stepsStored, 16);
        // The steps changed in memory too (messages are added to): only a
        // whole write stores that.
        Job *now = makeJob(7, c.stepsNow, 16);
        // The added 'z' characters act as a marker: they turn up in the read-back only if the step
        // records were written, not just the job record.
        JobStep::Cursor cursor = nullptr;
        for (Step *s = now->getFirstJobStep(cursor); s; s = now->getNextJobStep(cursor))
            s->messages(string(std::string(16, 'z')));
        // The name belongs to the job record, so it must arrive in both kinds of write.
        now->setName("renamed");
        ASSERT_EQ(q->updateJobRecord(*now), 0);
        q.reset();

        q = queueAt("updated");
        std::string name;
        std::vector<int> steps;
        std::vector<std::string> messages;
        ASSERT_EQ(q->scan([&](Job *job) {
            name = job->name().c_str();
            JobStep::Cursor at = nullptr;
            for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at)) {
                steps.push_back(s->number());
                messages.push_back(s->messages().c_str());
            }
            job->deallocate();
            return 0;
        }),
                  1);
        EXPECT_EQ(name, "renamed");
        std::vector<int> numbers;
        std::vector<std::string> texts;
        for (int i = 0; i < c.stepsNow; ++i) {
            numbers.push_back(i);
            // With "a step more", step 1 must read 16 times 'b' and then 16 times 'z'; with "the
            // same steps" it must read 16 times 'b' alone.
            texts.push_back(std::string(16, 'a' + i) + (c.wholeJob ? std::string(16, 'z') : ""));
        }
        EXPECT_EQ(steps, numbers);
        EXPECT_EQ(messages, texts);
        // As many records and bytes as what it reads back stored afresh:
        // none left over.
        Job *read = c.wholeJob ? now : makeJob(7, c.stepsNow, 16);
        // The reference job has to equal what the queue should hold: the changed job itself after
        // a whole write, or else the steps as first stored, under the new name.
        read->setName("renamed");
        auto fresh = queueAt("fresh");
        ASSERT_EQ(fresh->store(*read, 0), 0);
        EXPECT_EQ(q->dataSize(), fresh->dataSize());
        // In the whole-job cases read and now are the same object, which must be released once
        // only.
        if (read != now) read->deallocate();
        now->deallocate();
    }
}

TEST_F(JobQueueTest, RefusedOperations) {
    auto q = open();
    storeJob(*q, 2, 1);
    Job *again = makeJob(2, 1, 1);
    Job *unstored = makeJob(3, 1, 1);
    Job *unnumbered = makeJob(0, 1, 1);
    Job *wider = makeJob(2, 2, 1);  // the stored job lists one step only
    // Never added to a job, so there is no job number from which a key could be made.
    Step loose;
    JobStep::Cursor c = nullptr;
    Step *unstoredStep = unstored->getFirstJobStep(c);
    // The cursor still belongs to the walk over the other job and has to start from null again.
    c = nullptr;
    wider->getFirstJobStep(c);
    Step *unlistedStep = wider->getNextJobStep(c);
    ASSERT_NE(unlistedStep, nullptr);
    struct Case {
        const char *what;
        std::pair<int, int> got;  // the answer and errno right after it
        int error;
    };
    // The queue's call is evaluated as the argument, before the body reads errno, so the pair
    // holds the errno of that call and not of a later one.
    auto answer = [](int rc) { return std::make_pair(rc, errno); };
    // The elements of a braced list are evaluated from left to right, so the refused calls run one
    // after the other, and each result is captured before the next call can change errno.
    const Case cases[] = {
        {"store without replace over a stored job", answer(q->store(*again, 0)), EEXIST},
        {"update of a step whose job is not stored", answer(q->update(*unstoredStep)), ENOENT},
        {"update of a step its stored job does not list", answer(q->update(*unlistedStep)),
         ENOENT},
        {"update of a step without a job", answer(q->update(loose)), EINVAL},
        {"store of a job without a key", answer(q->store(*unnumbered, 1)), EINVAL},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(k.got.first, -1) << k.what;
        EXPECT_EQ(k.got.second, k.error) << k.what;
    }
    EXPECT_EQ(scanAll(*q)[2].steps, (std::vector<int>{0})) << "nothing was written";
    // Cleared first, so that the value checked below cannot be left over from the calls above.
    errno = 0;
    EXPECT_EQ(q->store(*again, 0), -1);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_EQ(q->update(loose), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(errors.functions.empty()) << "refusals are not spool failures";
    for (Job *j : {again, unstored, unnumbered, wider}) j->deallocate();
}

TEST_F(JobQueueTest, TerminateAndClearJobQueueKeyRemoveTheJob) {
    auto q = open();
    storeJob(*q, 1, 2);
    storeJob(*q, 2, 1);
    storeJob(*q, 3, 1);
    // Built afresh with other messages than the stored job has: terminate() must find the records
    // without being given the object that was stored.
    Job *one = makeJob(1, 2, 1);
    EXPECT_EQ(q->terminate(*one), 0);
    one->deallocate();
    EXPECT_EQ(q->clearJobQueueKey(3), 0);
    // Zero and negative numbers are answered with success and remove nothing, as job 2 still being
    // there shows.
    EXPECT_EQ(q->clearJobQueueKey(0), 0);
    EXPECT_EQ(q->clearJobQueueKey(-4), 0);
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.count(2));
}

TEST_F(JobQueueTest, JobNumbersAreDurableAndNeverRepeat) {
    {
        auto q = open();
        EXPECT_EQ(q->getCluster(), 1);
        EXPECT_EQ(q->getCluster(), 2);
        // Moves the counter up, so that the next draw gives 101; the later call with 5 leaves it
        // where it is.
        EXPECT_EQ(q->setCluster(100), 0);
        EXPECT_EQ(q->getCluster(), 101);
        EXPECT_EQ(q->setCluster(5), 0) << "a lower number does not move the counter back";
    }
    auto q = open();
    // Only "greater" is checked, as numbers are reserved in blocks and the rest of a block may be
    // skipped by a restart.
    EXPECT_GT(q->getCluster(), 101) << "a restart goes on above every number handed out";
}

// The next block of numbers is written once half of the reserved one is
// handed out and waited for only when it is needed: a store in between
// makes it durable, so the draw that crosses into it syncs nothing; with
// nothing in between that draw waits for it. Numbers stay consecutive,
// and a restart goes on above the block written ahead.
TEST_F(JobQueueTest, TheNextBlockOfNumbersIsReservedAheadAndTakenOnceDurable) {
    constexpr int kBlock = JobQueue::kJobNumberBlock;
    for (bool storeBetween : {true, false}) {
        SCOPED_TRACE(storeBetween ? "a store in between" : "nothing in between");
        // Both rounds use the fixture's one path; without removing all three files the second
        // round would not start at number 1.
        std::remove((path + ".dir").c_str());
        std::remove((path + ".pag").c_str());
        std::remove((path + ".log").c_str());
        {
            auto q = open();
            // Taken after the open, so that syncs made by opening do not enter the differences
            // below.
            const uint64_t opened = q->syncCount();
            int expected = 1;
            // Draws one number more than half a block, which is the point where the next block
            // gets written; the count must still show a single sync, so that write was not waited
            // for.
            for (; expected <= kBlock / 2 + 1; ++expected) ASSERT_EQ(q->getCluster(), expected);
            EXPECT_EQ(q->syncCount(), opened + 1) << "the first block's header";
            if (storeBetween) storeJob(*q, 1, 1);
            const uint64_t before = q->syncCount();
            // Goes ten numbers past the end of the first block, so the draw of kBlock + 1 is among
            // these and needs the second block to be durable.
            for (; expected <= kBlock + 10; ++expected) ASSERT_EQ(q->getCluster(), expected);
            EXPECT_EQ(q->syncCount(), before + (storeBetween ? 0 : 1));
        }
        auto q = open();
        EXPECT_GT(q->getCluster(), 2 * kBlock) << "a restart goes on above the block written ahead";
    }
}

TEST_F(JobQueueTest, ConcurrentWritersAreAllDurable) {
    constexpr int kThreads = 16, kEach = 25;
    {
        auto q = open();
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    int number = q->getCluster();
                    Job *job = makeJob(number, 1, 2048);
                    // A draw below 1 is a failed one. Storing without replace turns a number
                    // handed out twice into a failure as well. Failures are counted in an atomic,
                    // which all threads share, and checked after the join.
                    if (number < 1 || q->store(*job, 0) != 0) ++failures;
                    job->deallocate();
                }
            });
        for (std::thread &t : writers) t.join();
        EXPECT_EQ(failures.load(), 0);
        // At most one sync for each draw and each store, plus one: 2 * 16 * 25 + 1 = 801. Writers
        // that share a sync bring the count below that.
        EXPECT_LE(q->syncCount(), 2u * kThreads * kEach + 1);
    }
    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), static_cast<size_t>(kThreads * kEach));
    // With 400 different jobs found, a lowest number of 1 and a highest of 400 prove that the
    // numbers have no gap.
    EXPECT_EQ(found.begin()->first, 1);
    EXPECT_EQ(found.rbegin()->first, kThreads * kEach);
}

// Stores of one key at once without replace: exactly one is kept, every
// other is refused, and the job read back is the one kept.
TEST_F(JobQueueTest, OfStoresOfOneKeyAtOnceOnlyOneIsKept) {
    constexpr int kThreads = 16, kRounds = 20;
    auto q = open();
    for (int round = 1; round <= kRounds; ++round) {
        std::atomic<int> kept{0}, refused{0}, keptSteps{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                // The rivals differ in their number of steps, from 1 to 3 (t = 4 gives 2), so the
                // scan below can tell whether the stored job is the one whose store succeeded.
                Job *job = makeJob(round, 1 + t % 3, 8);
                // errno is kept per thread, so the check below reads the result of this thread's
                // own store.
                const int rc = q->store(*job, 0);
                if (rc == 0) {
                    ++kept;
                    // Written only by a thread whose store succeeded; with one winner per round it
                    // holds that job's number of steps.
                    keptSteps = 1 + t % 3;
                } else if (errno == EEXIST) {
                    ++refused;
                }
                job->deallocate();
            });
        for (std::thread &t : writers) t.join();
        EXPECT_EQ(kept.load(), 1) << round;
        // A store that fails for another reason is counted in neither total, so the 15 refusals
        // expected here also rule out such failures.
        EXPECT_EQ(refused.load(), kThreads - 1) << round;
        EXPECT_EQ(scanAll(*q)[round].steps.size(), static_cast<size_t>(keptSteps.load())) << round;
    }
    EXPECT_EQ(q->damagedRecords(), 0);
}

// A scan beside writers: each job is read as one whole version, a job that
// is being rewritten or removed is never taken for a damaged one, and a
// live job is always handed over.
TEST_F(JobQueueTest, AScanBesideWritersSeesWholeJobsAndNoDamage) {
    constexpr int kScans = 200;
    auto q = open();
    // Stored before the writer starts, and the writer only updates job 7 and never removes it, so
    // each scan has a version of it to find.
    storeJob(*q, 7, 2);
    std::atomic<bool> scanning{true};
    std::atomic<int> writeFailures{0};
    std::thread writer([&] {
        // Even rounds write job 7 with one step, odd rounds with two; the loop runs until the main
        // thread clears the flag.
        for (int round = 0; scanning; ++round) {
            // Job 7 loses and regains a step; job 8 comes and goes.
            Job *job = makeJob(7, round % 2 ? 2 : 1, 64);
            if (q->update(*job) != 0) ++writeFailures;
            job->deallocate();
            Job *passing = makeJob(8, 2, 64);
            if (q->store(*passing, 1) != 0 || q->terminate(*passing) != 0) ++writeFailures;
            passing->deallocate();
        }
    });
    int missing = 0, damaged = 0;
    for (int i = 0; i < kScans; ++i) {
        std::map<int, Found> found = scanAll(*q);
        if (!found.count(7)) ++missing;
        // Summed over the scans, so that damage reported by a single one of them is enough to fail
        // the test.
        damaged += q->damagedRecords();
    }
    // Must come before the join, which would otherwise wait forever. No fatal assertion may stand
    // between the thread's start and its join: it would return early and destroy a running
    // std::thread, which ends the program.
    scanning = false;
    writer.join();
    EXPECT_EQ(writeFailures.load(), 0);
    EXPECT_EQ(missing, 0) << "a live job was not handed over";
    EXPECT_EQ(damaged, 0) << "records being rewritten were taken for damaged ones";
}

// Past a threshold (16 MiB at least) the journal is folded into a new
// checkpoint while the writers go on; what they stored meanwhile is kept.
TEST_F(JobQueueTest, AGrowingJournalIsFoldedIntoANewCheckpoint) {
    // 16 * 450 = 7200 jobs of 2400 bytes make 17,280,000 bytes of messages, just over the 16 MiB
    // threshold of 16,777,216.
    constexpr int kThreads = 16, kEach = 450, kBytes = 2400;
    string journal = path + ".log";
    struct stat st;
    {
        auto q = open();
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        std::atomic<int> next{1};
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) {
                    // A shared counter supplies the numbers 1 to 7200 without drawing them from
                    // the queue, and no two threads get the same one.
                    Job *job = makeJob(next.fetch_add(1), 1, kBytes);
                    if (q->store(*job, 0) != 0) ++failures;
                    job->deallocate();
                }
            });
        for (std::thread &t : writers) t.join();
        EXPECT_EQ(failures.load(), 0);
        ASSERT_GT(q->dataSize(), 16LL << 20) << "enough stored to pass the threshold";
        // The fold runs beside the writers and may end after the last of them.
        for (int waited = 0; waited < 2000; ++waited) {
            ASSERT_EQ(stat(journal.c_str(), &st), 0);
            // A journal smaller than the live data cannot hold all of it, so a part must have
            // moved into the checkpoint. The loop waits for this up to 2000 * 10 ms, about 20
            // seconds.
            if (st.st_size < q->dataSize()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_LT(st.st_size, q->dataSize()) << "the journal was restarted meanwhile";
    }
    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), static_cast<size_t>(kThreads * kEach));
    // Job 3600, from the middle of the run; which thread stored it does not matter, as the texts
    // are alike.
    EXPECT_EQ(found[kThreads * kEach / 2].messages[0], std::string(kBytes, 'a'));
    EXPECT_EQ(q->damagedRecords(), 0);
}

// A close that leaves the journal unfolded loses nothing: the next open
// reads the jobs from it, the latest version of each.
TEST_F(JobQueueTest, AJournalLeftAtCloseIsReadByTheNextOpen) {
    string journal = path + ".log";
    struct stat st;
    {
        auto q = open();
        for (int n = 1; n <= 3; ++n) {
            Job *job = makeJob(n, 1, 100);
            EXPECT_EQ(q->store(*job, 0), 0);
            job->deallocate();
        }
        // Gives the journal two versions of job 2, the first with one step and this one with two;
        // the reopened queue must show two messages.
        Job *job = makeJob(2, 2, 100);
        EXPECT_EQ(q->update(*job), 0);
        job->deallocate();
        // Has to be called before the block ends, because the destructor is what would fold the
        // journal.
        q->setFoldAtClose(false);
    }
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0) << "the journal was left as it was";
    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), 3u);
    EXPECT_EQ(found[2].messages.size(), 2u);
    EXPECT_EQ(q->damagedRecords(), 0);
}

// A close that keeps the journal stops a checkpoint that fell due
// (running or not yet begun): nothing is lost, nothing is reported, and no
// file of the checkpoint is left.
TEST_F(JobQueueTest, ACloseThatKeepsTheJournalStopsADueCheckpointAndLosesNothing) {
    // 7000 * 2400 = 16,800,000 bytes of messages exceed 16 MiB by only 22,784, so the threshold is
    // passed near the end of the loop and the close follows soon after.
    constexpr int kJobs = 7000, kBytes = 2400;
    {
        auto q = open();
        JobQueue::Pending last;
        for (int n = 1; n <= kJobs; ++n) {
            Job *job = makeJob(n, 1, kBytes);
            // Handing over a Pending lets the store return without waiting for a sync; one wait on
            // the last of them after the loop replaces 7000 separate ones.
            EXPECT_EQ(q->store(*job, 0, &last), 0) << n;
            job->deallocate();
        }
        ASSERT_EQ(q->waitDurable(last), 0);
        ASSERT_GT(q->dataSize(), 16LL << 20) << "enough stored for a checkpoint to fall due";
        q->setFoldAtClose(false);
    }
    // Checked after the block, when the queue is closed, so that errors raised while stopping the
    // checkpoint are included.
    EXPECT_TRUE(errors.functions.empty());
    for (const char *hidden :
         {".job_queue.checkpoint.pag", ".job_queue.checkpoint.dir", ".job_queue.checkpoint.log"})
        EXPECT_NE(access(dir.file(hidden).c_str(), F_OK), 0) << hidden;
    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), static_cast<size_t>(kJobs));
    EXPECT_EQ(q->damagedRecords(), 0);
    EXPECT_TRUE(errors.functions.empty());
}

TEST_F(JobQueueTest, APendingWriteIsSyncedOnlyWhenWaitedForOrAtClose) {
    {
        auto q = open();
        // With no fold at the close, the reopened queue can know the second write only from the
        // journal.
        q->setFoldAtClose(false);
        const uint64_t before = q->syncCount();
        Job *job = makeJob(1, 1, 100);
        JobQueue::Pending stored;
        EXPECT_EQ(q->store(*job, 0, &stored), 0);
        job->deallocate();
        EXPECT_EQ(q->syncCount(), before) << "the store did not wait";
        EXPECT_EQ(q->waitDurable(stored), 0);
        EXPECT_EQ(q->syncCount(), before + 1);
        EXPECT_EQ(q->waitDurable(stored), 0);
        EXPECT_EQ(q->syncCount(), before + 1) << "a durable write needs no other sync";
        // Never waited for: the close makes it durable.
        job = makeJob(1, 2, 100);
        JobQueue::Pending updated;
        EXPECT_EQ(q->update(*job, &updated), 0);
        job->deallocate();
        EXPECT_EQ(q->syncCount(), before + 1);
    }
    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    ASSERT_EQ(found.size(), 1u);
    // Two messages mean that the update nobody waited for survived; the stored version had only
    // one.
    EXPECT_EQ(found[1].messages.size(), 2u);
}

// Overwrites one record in the dbm pair directly, as damage would.
void tamper(const string &path, const QueueKey::Key &key,
            const std::function<void(std::vector<char> &)> &change) {
    // Takes the name without a suffix and opens the .dir and .pag files itself. The queue must
    // have been closed with its fold before, or the record looked for may still be in the journal
    // only.
    DBM *db = dbm_open(const_cast<char *>(path.c_str()), O_RDWR, 0);
    ASSERT_NE(db, nullptr);
    datum k{const_cast<char *>(key.data()), static_cast<int>(key.size())};
    datum v = dbm_fetch(db, k);
    ASSERT_NE(v.dptr, nullptr);
    // The bytes are copied because dbm_fetch() returns a pointer into storage of the library that
    // later dbm calls may reuse; the copy may also change its length.
    std::vector<char> value(v.dptr, v.dptr + v.dsize);
    change(value);
    datum nv{value.data(), static_cast<int>(value.size())};
    ASSERT_EQ(dbm_store(db, k, nv, DBM_REPLACE), 0);
    dbm_close(db);
}

TEST_F(JobQueueTest, DamagedRecordsAreReportedAndNeverDecoded) {
    {
        auto q = open();
        for (int n = 1; n <= 6; ++n) storeJob(*q, n, 2);
    }
    // The step list's count and first number, as the job record's head
    // holds them after the frame and the record mark.
    const size_t count = RecordFrame::kHeaderSize + 4 + 4 + 3;
    // Both offsets point at the last byte of a four-byte number with its high byte first, so
    // setting that one byte changes a small value: the count from 2 to 1, or the first step number
    // from 0 to 7.
    const size_t firstStep = count + 4;
    std::vector<char> jobOne;
    // Uses tamper() to read: the callback copies the value out and leaves it unchanged, so the
    // same bytes are stored back.
    tamper(path, QueueKey::job(1), [&](std::vector<char> &v) { jobOne = v; });
    struct Damage {
        const char *what;
        QueueKey::Key key;
        std::function<void(std::vector<char> &)> change;
    } damage[] = {
        {"a flipped byte in a step", QueueKey::step(2, 1),
         [](std::vector<char> &v) { v[v.size() / 2] ^= 0x20; }},
        {"a torn job record", QueueKey::job(3),
         [](std::vector<char> &v) { v.resize(v.size() / 2); }},
        {"another job's record under this key", QueueKey::job(4),
         [&](std::vector<char> &v) { v = jobOne; }},
        // The list is read before the digest is checked: steps that exist
        // are then fetched, and the check still refuses the record.
        {"a job record listing one step fewer", QueueKey::job(5),
         [&](std::vector<char> &v) { v[count] = 1; }},
        {"a job record listing a step that is not stored", QueueKey::job(6),
         [&](std::vector<char> &v) { v[firstStep] = 7; }},
    };
    // Runs after job 1's record was copied, since the case for job 4 writes that copy under
    // another key.
    for (const Damage &d : damage) tamper(path, d.key, d.change);

    auto q = open();
    std::map<int, Found> found = scanAll(*q);
    // Each of the five cases hits a different job, from 2 to 6, and one bad record costs the whole
    // job; only job 1 is left.
    EXPECT_EQ(found.size(), 1u);
    EXPECT_TRUE(found.count(1));
    EXPECT_EQ(q->damagedRecords(), 5);
    EXPECT_TRUE(errors.functions.empty()) << "damage is not an access failure";
}

TEST_F(JobQueueTest, AQueueLargeEnoughForSeveralDecodersComesBackWholeInKeyOrder) {
    constexpr int kJobs = 5000;
    // One job near the start, one in the middle and the very last one, so that the damage falls
    // into different parts of the key range.
    const std::set<int> damaged = {7, 2500, kJobs};
    {
        auto q = open();
        q->setFoldAtClose(false);
        JobQueue::Pending last;
        for (int n = 1; n <= kJobs; ++n) {
            // The length depends on the number, from 40 to 89 bytes, so a step joined to the wrong
            // job would mostly show by its size.
            Job *job = makeJob(n, 2, 40 + n % 50);
            ASSERT_EQ(q->store(*job, 1, &last), 0) << n;
            job->deallocate();
        }
        ASSERT_EQ(q->waitDurable(last), 0);
    }
    {
        // Into a fresh dbm pair, where tamper() finds the records.
        auto q = open();
        ASSERT_EQ(q->compress(), 0);
    }
    // Flips the lowest bit of one byte in step 1 of each chosen job; the job record and step 0
    // stay whole, yet the job must not be handed over.
    for (int n : damaged)
        tamper(path, QueueKey::step(n, 1), [](std::vector<char> &v) { v[v.size() - 9] ^= 0x01; });
    auto q = open();
    // Jobs stored again since the open are read from the journal, the
    // others from the values the open kept.
    auto restored = [&](int n) { return n % 100 == 0 && !damaged.count(n); };
    for (int n = 1; n <= kJobs; ++n) {
        // Of the 50 multiples of 100, jobs 2500 and 5000 are left out: storing them again would
        // replace their damaged records. 48 jobs are stored again.
        if (!restored(n)) continue;
        Job *job = makeJob(n, 2, 7);
        ASSERT_EQ(q->store(*job, 1), 0) << n;
        job->deallocate();
    }
    std::vector<int> order;
    std::map<int, Found> found = scanAll(*q, &order);
    EXPECT_EQ(q->damagedRecords(), static_cast<int>(damaged.size()));
    ASSERT_EQ(found.size(), static_cast<size_t>(kJobs) - damaged.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (int n = 1; n <= kJobs; ++n) {
        if (damaged.count(n)) {
            EXPECT_FALSE(found.count(n)) << n;
            continue;
        }
        const Found &f = found[n];
        ASSERT_EQ(f.steps, (std::vector<int>{0, 1})) << n;
        // The size tells where the job came from: 7 bytes for one stored again, such as 300, and
        // 40 + 23 = 63 bytes for job 123, which was not.
        EXPECT_EQ(f.messages[1].size(), static_cast<size_t>(restored(n) ? 7 : 40 + n % 50)) << n;
    }
}

TEST_F(JobQueueTest, StepRecordsWithoutTheirJobAreDroppedByTheScan) {
    {
        auto q = open();
        storeJob(*q, 1, 1);
        storeJob(*q, 2, 3);
    }
    {
        DBM *db = dbm_open(const_cast<char *>(path.c_str()), O_RDWR, 0);
        ASSERT_NE(db, nullptr);
        QueueKey::Key k = QueueKey::job(2);
        // Removes the job record alone, which leaves the three step records of job 2 without a job
        // that lists them.
        ASSERT_EQ(dbm_delete(db, datum{k.data(), static_cast<int>(k.size())}), 0);
        dbm_close(db);
    }
    auto q = open();
    // Read before the scan, since it is the scan that drops the leftover steps; the smaller size
    // afterwards is the proof.
    long long before = q->dataSize();
    EXPECT_EQ(scanAll(*q).size(), 1u);
    EXPECT_LT(q->dataSize(), before);
    EXPECT_EQ(q->damagedRecords(), 0);
}

// A power cut may keep the first pages of an unsynced append and lose the
// rest: an update cut short at any record leaves the job readable (as
// stored before or as updated), never a job whose listed steps are gone.
TEST_F(JobQueueTest, AnUpdateCutShortAtAnyRecordLeavesTheJobReadable) {
    const struct {
        const char *what;
        int stepsBefore, stepsAfter;
    } cases[] = {{"an update that drops a step", 2, 1}, {"an update that adds steps", 1, 3}};
    int run = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        string queue = dir.file(("cut" + std::to_string(++run)).c_str());
        // A child process writes the queue because it can end with _exit(), which runs no
        // destructors and so leaves the journal as the writes left it.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Ends without closing the queue, which would fold the journal in.
            auto *q =
                new JobQueue(queue.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
            Job *before = makeJob(5, c.stepsBefore, 64);
            Job *after = makeJob(5, c.stepsAfter, 32);
            _exit(q->store(*before, 0) == 0 && q->update(*after) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // The record boundaries after the queue's header record and the
        // store (its steps and its job record).
        string log = queue + ".log";
        std::string bytes = readWholeFile(log);
        std::vector<size_t> ends;
        // Walks the journal record by record: each starts with a four-byte length, high byte
        // first, and takes 20 bytes besides that length. A length of 100 puts the next record 120
        // bytes further on.
        for (size_t at = QueueJournal::kHeaderSize; at + 20 <= bytes.size();) {
            uint32_t length = 0;
            for (int i = 0; i < 4; ++i)
                length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
            at += 20 + length;
            ends.push_back(at);
        }
        // If the last record did not end exactly at the end of the file, the walk would have lost
        // its place and the cuts below would not fall between records.
        ASSERT_EQ(ends.back(), bytes.size());
        // One header record, the steps and the job record: with two steps before the update this
        // is 4, so ends[3] is where the store ends and the update begins.
        size_t stored = 1 + static_cast<size_t>(c.stepsBefore) + 1;
        ASSERT_GT(ends.size(), stored);
        // The first cut keeps the store and nothing of the update, the last one keeps the whole
        // journal; those between keep a part of the update.
        for (size_t cut = stored - 1; cut < ends.size(); ++cut) {
            SCOPED_TRACE("the update's first " + std::to_string(cut + 1 - stored) + " records");
            {
                std::ofstream out(log.c_str(), std::ios::binary | std::ios::trunc);
                // Written from the copy read before the first cut, so a longer cut gets back the
                // bytes that a shorter one had removed.
                out << bytes.substr(0, ends[cut]);
            }
            // Opened for reading only: a writer would fold the shortened journal into the pair
            // when it closes, and the next cut would no longer start from the same files.
            JobQueue q(queue.c_str(), O_RDONLY, 0660, nullptr, JobQueue::JOB_QUEUE);
            std::map<int, Found> found = scanAll(q);
            EXPECT_EQ(q.damagedRecords(), 0);
            EXPECT_EQ(found.count(5), 1u) << "the stored job is lost";
        }
    }
}

TEST_F(JobQueueTest, OpeningRefusals) {
    auto q = open();
    try {
        auto second = open();
        ADD_FAILURE() << "a second writer was let in";
    } catch (ZqError *e) {
        EXPECT_EQ(e->code(), EBUSY);
        delete e;
    }
    // The first queue must be gone, or the next open could be refused as a second writer instead
    // of for the wrong kind of queue.
    q.reset();
    try {
        FairShareQueue wrong(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr);
        ADD_FAILURE() << "a job queue opened as a fair-share queue";
    } catch (ZqError *e) {
        EXPECT_EQ(e->code(), EINVAL);
        delete e;
    }
    try {
        JobQueue none(dir.file("no-such-dir/job_queue").c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                      JobQueue::JOB_QUEUE);
        ADD_FAILURE() << "a queue in a missing directory";
    } catch (ZqError *e) {
        EXPECT_EQ(e->code(), ENOENT);
        delete e;
    }
}

TEST_F(JobQueueTest, AReaderSeesTheJobsAndCannotWrite) {
    // Creates an empty queue and closes it at once, so the writer below works on files that
    // already exist.
    open().reset();
    {
        auto q = open();
        storeJob(*q, 9, 1);
    }
    auto reader = open(O_RDONLY);
    EXPECT_EQ(scanAll(*reader).size(), 1u);
    Job *job = makeJob(10, 1, 1);
    // The refusal of the write is reported through errno alone; like the other refusals it must
    // not reach the error callback.
    errno = 0;
    EXPECT_EQ(reader->store(*job, 1), -1);
    EXPECT_EQ(errno, EROFS);
    job->deallocate();
    EXPECT_TRUE(errors.functions.empty());
}

TEST_F(JobQueueTest, CompressionShrinksTheFileAndKeepsTheLiveJobs) {
    auto q = open();
    for (int n = 1; n <= 300; ++n) storeJob(*q, n, 1, 2048);
    for (int n = 1; n <= 300; ++n) {
        // Keeps only each tenth job: 270 of 300 are removed, and the file is then mostly unused
        // space.
        if (n % 10) {
            EXPECT_EQ(q->clearJobQueueKey(n), 0);
        }
    }
    long long before = q->fileSize();
    // Kept from before the compression, to be compared with the value after it.
    int efficiency = q->efficiency();
    EXPECT_LT(efficiency, 50);
    ASSERT_EQ(q->compress(), 0);
    EXPECT_LT(q->fileSize(), before / 2);
    EXPECT_GT(q->efficiency(), efficiency);
    // Shows that the queue still takes writes after its files were replaced; it makes 30 + 1 = 31
    // jobs for the count below.
    storeJob(*q, 301, 1);
    q.reset();

    q = open();
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), 31u);
    EXPECT_TRUE(found.count(301));
    EXPECT_EQ(found[150].messages[0], std::string(2048, 'a'));
    EXPECT_EQ(q->getCluster(), 1) << "the counter record survives compression";
    // No file besides the pair is left in the spool directory.
    EXPECT_NE(access((dir.path() + "/.job_queue.compress.pag").c_str(), F_OK), 0);
}

// A full file system fails the store, reports it to the error callback,
// and loses nothing that had been acknowledged; once space is back the
// queue works again.
TEST_F(JobQueueTest, AnAccessFailureIsReportedAndTheQueueRecovers) {
    SmallFileSystem fs("512k");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    string spoolPath = fs.file("job_queue");
    // Built here and not with the fixture's open(), because the files have to lie on the small
    // file system.
    auto q = std::make_unique<JobQueue>(spoolPath.c_str(), O_RDWR | O_CREAT, 0660,
                                        &ErrorLog::record, &errors, JobQueue::JOB_QUEUE);
    ASSERT_TRUE(fs.fill("filler"));
    std::vector<int> acknowledged;
    int failedAt = 0;
    // Ends at the first failed store and keeps its number for the retry. Only the numbers whose
    // store returned 0 are collected, and those are the ones that must be found at the end.
    for (int n = 1; n <= 2000 && !failedAt; ++n) {
        Job *job = makeJob(n, 1, 4000);
        if (q->store(*job, 1) == 0)
            acknowledged.push_back(n);
        else
            failedAt = n;
        job->deallocate();
    }
    ASSERT_GT(failedAt, 0) << "the file system never filled up";
    ASSERT_FALSE(errors.functions.empty());
    // The callback receives the full signature of the failed method as text, so this check depends
    // on the exact wording.
    EXPECT_EQ(errors.functions[0], "int JobQueue::store(Job&, int)");

    // Removing the filler gives the space back; the same queue object is used on, without being
    // reopened.
    ASSERT_EQ(unlink(fs.file("filler").c_str()), 0);
    EXPECT_EQ(q->error(), 0);
    Job *job = makeJob(failedAt, 1, 4000);
    // The number that failed is stored again, with replace set, so the store would succeed even if
    // something had been kept under that key.
    EXPECT_EQ(q->store(*job, 1), 0);
    job->deallocate();
    acknowledged.push_back(failedAt);
    q.reset();

    q = std::make_unique<JobQueue>(spoolPath.c_str(), O_RDWR, 0660, &ErrorLog::record, &errors,
                                   JobQueue::JOB_QUEUE);
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(q->damagedRecords(), 0);
    for (int n : acknowledged) EXPECT_TRUE(found.count(n)) << n;
}

// A checkpoint that finds no room fails alone: the queue keeps its files,
// answers from them, leaves no half-written pair behind, and checkpoints
// again once there is room.
TEST_F(JobQueueTest, ACheckpointWithoutRoomLeavesTheQueueAsItWas) {
    SmallFileSystem fs("512k");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    string spoolPath = fs.file("job_queue");
    auto q = std::make_unique<JobQueue>(spoolPath.c_str(), O_RDWR | O_CREAT, 0660,
                                        &ErrorLog::record, &errors, JobQueue::JOB_QUEUE);
    // 20 jobs of 2048 bytes hold 40,960 bytes of messages, more than the 32,768 bytes given back
    // below, so a new pair cannot take them all.
    for (int n = 1; n <= 20; ++n) storeJob(*q, n, 1, 2048);
    ASSERT_TRUE(fs.fill("filler"));
    // Room for a new, empty pair but not for the records.
    struct stat st;
    ASSERT_EQ(stat(fs.file("filler").c_str(), &st), 0);
    ASSERT_EQ(truncate(fs.file("filler").c_str(), st.st_size - 32768), 0);
    errno = 0;
    // The checkpoint is asked for directly and fails through its return value and errno; the
    // callback stays silent, unlike after a failed store.
    EXPECT_EQ(q->compress(), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_TRUE(errors.functions.empty()) << "the files are still in use";
    EXPECT_EQ(q->error(), 0);
    EXPECT_NE(access(fs.file(".job_queue.checkpoint.pag").c_str(), F_OK), 0);
    // Read through the same queue object, which must still be working on its old files after the
    // failed attempt.
    EXPECT_EQ(scanAll(*q).size(), 20u);

    ASSERT_EQ(unlink(fs.file("filler").c_str()), 0);
    // A store between the failed and the repeated checkpoint: it must be accepted and then be
    // carried into the new pair, which makes 21 jobs.
    storeJob(*q, 21, 1, 2048);
    EXPECT_EQ(q->compress(), 0);
    q.reset();
    q = std::make_unique<JobQueue>(spoolPath.c_str(), O_RDWR, 0660, &ErrorLog::record, &errors,
                                   JobQueue::JOB_QUEUE);
    std::map<int, Found> found = scanAll(*q);
    EXPECT_EQ(found.size(), 21u);
    EXPECT_EQ(found[7].messages[0], std::string(2048, 'a'));
    EXPECT_EQ(q->damagedRecords(), 0);
}

}  // namespace
