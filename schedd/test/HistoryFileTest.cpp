// The job and reservation history files on real files: what a record
// holds, records appended by many threads at once, a transfer's init and
// complete, and a write that the file size limit stops.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/Reservation.h"
#include "runtime/store/HistoryStream.h"
#include "schedd/HistoryFile.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {

// Plays the owner's part for the history files: it holds the accounting bits they may switch off,
// and counts their mails while keeping the text of the last one.
struct Owner : HistoryOwner {
    // Both kinds of accounting start switched on, so a test can tell that a failure clears the one
    // bit and leaves the other.
    std::atomic<unsigned> flags{kJobAccounting | kReservationAccounting};
    std::atomic<int> mails{0};
    std::string lastBody;
    bool accountingOn(unsigned bit) override { return (flags & bit) != 0; }
    void accountingOff(unsigned bit) override { flags &= ~bit; }
    bool shuttingDown() override { return false; }
    void mailAdministrators(const string &subject, const string &body) override {
        ++mails;
        // Subject and body are joined, so a search in lastBody covers both.
        lastBody = std::string(subject.c_str()) + "\n" + body.c_str();
    }
};

// The framework builds a new fixture object for each test, so the accounting bits, the mail count
// and the scratch directory start afresh every time.
class HistoryFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        schedd_test::installModel();
        dir = schedd_test::scratchDir("history-file");
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }

    // The step ids of each job record in the file, in order.
    std::vector<std::vector<std::string>> records(const std::string &path) {
        std::vector<std::vector<std::string>> out;
        auto stream = HistoryStream::open(path.c_str(), 0600);
        EXPECT_TRUE(stream);
        if (!stream) return out;
        stream->rewind();
        Element *e = nullptr;
        // next hands over one element per record and returns 1 while there are more. Each element
        // is given back with deallocate and the pointer cleared before the following call.
        while (stream->next(e) == 1) {
            std::vector<std::string> ids;
            if (e->sub_type() == ZQ_TYPE_JOB) {
                Job *job = static_cast<Job *>(e);
                JobStep::Cursor at = nullptr;
                for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at))
                    ids.push_back(s->id().c_str());
            }
            // A record that is not a job still adds an entry, an empty one, so the size of the
            // result is the number of records read.
            out.push_back(ids);
            e->deallocate();
            e = nullptr;
        }
        return out;
    }

    // The index counts from zero, so index 1 is the step whose id ends in .1 in these jobs. An
    // index past the last step gives null.
    Step *stepOf(Job *job, int index) {
        JobStep::Cursor at = nullptr;
        Step *s = job->getFirstJobStep(at);
        for (int i = 0; i < index && s; ++i) s = job->getNextJobStep(at);
        return s;
    }

    std::string dir;
    Owner owner;
};

TEST_F(HistoryFiles, ARecordHoldsTheJobWithOnlyTheFinishedStepAndMarksItWritten) {
    LmJob *job = schedd_test::makeJob("hist", 7, {Step::STATE_RUNNING, Step::STATE_COMPLETED,
                                                  Step::STATE_IDLE});
    JobHistoryFile file(owner, string((dir + "/history").c_str()));
    // The second step is appended before the first, so the expected file order, hist.7.1 then
    // hist.7.0, is the order of the appends and not that of the steps in the job.
    Step *second = stepOf(job, 1), *first = stepOf(job, 0);
    ASSERT_EQ(file.append(second), 1);
    EXPECT_EQ(second->historyWritten(), 1);
    EXPECT_EQ(first->historyWritten(), 0);
    ASSERT_EQ(file.append(first), 1);
    EXPECT_EQ(records(dir + "/history"),
              (std::vector<std::vector<std::string>>{{"hist.7.1"}, {"hist.7.0"}}));
    struct stat st;
    ASSERT_EQ(stat((dir + "/history").c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permission bits to compare.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(owner.mails, 0);
    // A file moved away keeps what it had; the next record starts a new
    // file at the path.
    ASSERT_EQ(rename((dir + "/history").c_str(), (dir + "/history.old").c_str()), 0);
    ASSERT_EQ(file.append(stepOf(job, 2)), 1);
    EXPECT_EQ(records(dir + "/history"), (std::vector<std::vector<std::string>>{{"hist.7.2"}}));
    EXPECT_EQ(records(dir + "/history.old").size(), 2u);
    job->rel_ref("test");
}

TEST_F(HistoryFiles, RecordsAppendedAtOnceAreEachWrittenOnceAndMarked) {
    // 8 writers with 25 steps each must leave 200 records in the one file that they share.
    constexpr int kWriters = 8, kSteps = 25;
    JobHistoryFile file(owner, string((dir + "/history").c_str()));
    std::vector<LmJob *> jobs;
    for (int w = 0; w < kWriters; ++w)
        jobs.push_back(schedd_test::makeJob("hist", 100 + w, std::vector<int>(kSteps, 8)));
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    // w is captured by value because the loop changes it while the threads run. Each thread
    // appends only its own job's steps, so the file object, its owner and the failure count are
    // what they share.
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kSteps; ++i)
                if (file.append(stepOf(jobs[w], i)) != 1) ++failed;
        });
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(failed, 0);
    // A multiset keeps duplicates: a step written twice would count 2 below, where a set would
    // hide it.
    std::multiset<std::string> seen;
    for (const auto &record : records(dir + "/history")) {
        EXPECT_EQ(record.size(), 1u);
        if (!record.empty()) seen.insert(record[0]);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kSteps));
    for (LmJob *job : jobs) {
        for (int i = 0; i < kSteps; ++i) {
            EXPECT_EQ(seen.count(std::string(stepOf(job, i)->id().c_str())), 1u);
            EXPECT_EQ(stepOf(job, i)->historyWritten(), 1);
        }
        job->rel_ref("test");
    }
    EXPECT_EQ(owner.mails, 0);
}

TEST_F(HistoryFiles, ATransferSeesEmptyOrFilledAndOnlyAnAcknowledgedOneTruncates) {
    LmJob *job = schedd_test::makeJob("hist", 8, {Step::STATE_COMPLETED});
    const std::string path = dir + "/history";
    JobHistoryFile file(owner, string(path.c_str()));
    // init tells three states apart: -1 while there is nothing to transfer, 1 when there are
    // records, and -2 when the file cannot be opened. complete follows each of them here, the
    // unsuccessful ones included.
    EXPECT_EQ(file.init(), -1);
    file.complete(0);
    ASSERT_EQ(file.append(stepOf(job, 0)), 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const off_t length = st.st_size;
    ASSERT_GT(length, 0);
    struct {
        int truncate;
        off_t after;
    } cases[] = {{0, length}, {1, 0}};
    // The order of the cases matters. The first leaves the length as it was, so the second init
    // still finds records; after the truncating one the file is empty and init would no longer
    // return 1.
    for (const auto &c : cases) {
        ASSERT_EQ(file.init(), 1);
        file.complete(c.truncate);
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.after) << "truncate " << c.truncate;
    }
    // A file that cannot be opened.
    JobHistoryFile missing(owner, string((dir + "/no/such/history").c_str()));
    EXPECT_EQ(missing.init(), -2);
    missing.complete(0);
    job->rel_ref("test");
}

TEST_F(HistoryFiles, AReservationLeavesOneTextPerOccurrenceInOrder) {
    ReservationHistoryFile file(owner, string((dir + "/reservation_history").c_str()));
    Reservation reservation("res.1");
    // The three texts of one call and the text of the next one end up back to back. Nothing is put
    // between them: the newlines are those of the texts.
    ASSERT_EQ(file.append(&reservation, {"first\n", "second\n", "third\n"}), 1);
    ASSERT_EQ(file.append(&reservation, {"fourth\n"}), 1);
    std::ifstream in(dir + "/reservation_history");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "first\nsecond\nthird\nfourth\n");
}

// In a child, whose file size limit the record does not fit: the append
// fails with EFBIG, job accounting goes off, one mail names the error, the
// file holds no part of the record and the step stays unwritten.
TEST_F(HistoryFiles, AWriteBeyondTheFileSizeLimitSwitchesAccountingOffAndMailsOnce) {
    const std::string path = dir + "/history";
    // The size limit holds for a whole process and its hard part cannot be raised again without
    // privilege, so it is set in a child and the other tests keep theirs.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default SIGXFSZ ends the process at the first write over the limit. Ignored, it lets
        // the write fail with EFBIG, which the append can then handle.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{16, 16};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        LmJob *job = schedd_test::makeJob("hist", 9, {Step::STATE_COMPLETED});
        JobHistoryFile file(owner, string(path.c_str()));
        LogCapture log(D::ALWAYS);
        int rc = file.append(stepOf(job, 0));
        // Each check in the child has its own exit code, which the parent reports if it is not 0.
        // _exit skips the exit handlers and the fixture's TearDown, so the scratch directory is
        // still there for the parent's check of the file.
        if (rc != 0) _exit(11);
        if (owner.accountingOn(HistoryOwner::kJobAccounting)) _exit(12);
        if (!owner.accountingOn(HistoryOwner::kReservationAccounting)) _exit(13);
        if (owner.mails != 1) _exit(14);
        if (owner.lastBody.find("Problem with history file.") == std::string::npos) _exit(15);
        // 27 is EFBIG on Linux.
        if (owner.lastBody.find("errno = 27") == std::string::npos) _exit(16);
        if (owner.lastBody.find("reconfig or zqrctl") == std::string::npos) _exit(17);
        if (stepOf(job, 0)->historyWritten() != 0) _exit(18);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Sixteen bytes would still fit under the limit, so a size of 0 shows that the beginning of
    // the record does not stay in the file either.
    EXPECT_EQ(st.st_size, 0);
}

TEST(HistoryFileTransactionTest, OnlyTheHeldStepOfAJobIsRouted) {
    schedd_test::installModel();
    LmJob *job = schedd_test::makeJob("hist", 3, {Step::STATE_IDLE, Step::STATE_IDLE});
    // The filter is made with the id of the second step. A null element and the first step are
    // turned away with 0, while the job itself passes along with the held step.
    HistoryFileTransaction filter(string("hist.3.1"));
    JobStep::Cursor at = nullptr;
    Step *s0 = job->getFirstJobStep(at);
    Step *s1 = job->getNextJobStep(at);
    EXPECT_EQ(filter.enableRoute(nullptr), 0);
    EXPECT_EQ(filter.enableRoute(s0), 0);
    EXPECT_EQ(filter.enableRoute(s1), 1);
    EXPECT_EQ(filter.enableRoute(job), 1);
    job->rel_ref("test");
}

}  // namespace
