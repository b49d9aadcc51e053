// A writer process ends at a chosen point of its writing (the test-only
// crash hook), and the part of the journal it had not synced yet is left
// as a power cut may leave it: whole, cut short, zeroed or garbled. The
// queue must open again with every job whose store had answered success,
// read back whole, no damaged record, and job numbers that go on above
// every number handed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QueueCrashReport.h"
#include "QueueTestDir.h"
#include "runtime/base/Error.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueCheckpoint.h"
#include "runtime/store/QueueJournal.h"

namespace {

constexpr int kCheckpointEvery = 6;
constexpr int kStores = 40;
// Stores from threads until the crash point ends the writer: the journal
// outgrows its threshold (16 MB) after a few thousand.
constexpr int kThreads = 8;
constexpr int kThreadedStores = 100000;

struct WriterRun {
    std::set<int> stored;
    int lastHandedOut = 0;
    // The journal's size after the last success; its header is synced
    // before anything is appended.
    long long durableJournal = QueueJournal::kHeaderSize;
    // With several writers: of each journal file (by inode), the largest
    // size reported after a success. A journal is synced up to there at
    // the latest when the writer reports (a checkpoint's new journal
    // before it takes the journal's place); beyond it nothing was
    // acknowledged.
    std::map<long long, long long> durableByInode;
    int status = 0;
};

// Runs the writer with the crash hook set to crashAt and collects what it
// reported.
WriterRun runWriter(const std::string &path, const std::string &crashAt, int threads = 0) {
    WriterRun run;
    int reports[2];
    EXPECT_EQ(pipe(reports), 0);
    pid_t child = fork();
    if (child == 0) {
        if (dup2(reports[1], 3) != 3) _exit(20);
        setenv("TARVEX_STORE_CRASH_AT", crashAt.c_str(), 1);
        std::string every = std::to_string(kCheckpointEvery);
        std::string stores = std::to_string(threads > 0 ? kThreadedStores : kStores);
        std::string writers = std::to_string(threads);
        if (threads > 0)
            execl(QUEUE_CRASH_WRITER, QUEUE_CRASH_WRITER, path.c_str(), every.c_str(),
                  stores.c_str(), writers.c_str(), static_cast<char *>(nullptr));
        else
            execl(QUEUE_CRASH_WRITER, QUEUE_CRASH_WRITER, path.c_str(), every.c_str(),
                  stores.c_str(), static_cast<char *>(nullptr));
        _exit(21);
    }
    close(reports[1]);
    QueueCrashReport r;
    while (read(reports[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        if (r.what == QueueCrashReport::kStored) run.stored.insert(r.number);
        if (r.what == QueueCrashReport::kHandedOut)
            run.lastHandedOut = std::max(run.lastHandedOut, r.number);
        run.durableJournal = r.journalSize;
        for (auto [inode, size] : {std::pair{r.journalInode, r.journalSize},
                                   std::pair{r.nextInode, r.nextSize}}) {
            if (inode < 0) continue;
            long long &durable = run.durableByInode[inode];
            durable = std::max(durable, size);
        }
    }
    close(reports[0]);
    EXPECT_EQ(waitpid(child, &run.status, 0), child);
    return run;
}

long long sizeOf(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

void overwrite(const std::string &path, long long at, const std::string &bytes) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// What a power cut does to the bytes written after the last sync.
enum class Cut { None, Shortened, Zeroed, Garbled };

void applyCut(const std::string &journal, long long durable, Cut cut) {
    long long size = sizeOf(journal);
    if (size <= durable) return;  // nothing unsynced
    long long unsynced = size - durable;
    switch (cut) {
        case Cut::None:
            break;
        case Cut::Shortened:
            ASSERT_EQ(truncate(journal.c_str(), durable + unsynced / 2), 0);
            break;
        case Cut::Zeroed:
            overwrite(journal, durable, std::string(static_cast<size_t>(unsynced), '\0'));
            break;
        case Cut::Garbled: {
            std::string junk(static_cast<size_t>(unsynced), '\0');
            for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
            overwrite(journal, durable + unsynced / 3, junk.substr(0, junk.size() / 3));
            break;
        }
    }
}

class JobQueuePowerCut : public QueueTestDir {
  protected:
    JobQueuePowerCut() : QueueTestDir("powercut") {}

    // After the crash: every acknowledged job back whole, nothing damaged,
    // no number handed out twice; the queue goes on working.
    void expectRecovered(const std::string &path, const WriterRun &run) {
        std::unique_ptr<JobQueue> opened;
        try {
            // With O_CREAT, as the daemon opens it: a crash while the queue
            // was being made leaves no queue yet.
            opened = std::make_unique<JobQueue>(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr,
                                                JobQueue::JOB_QUEUE);
        } catch (ZqError *e) {
            ADD_FAILURE() << "the queue does not open: " << e->code();
            delete e;
            return;
        }
        JobQueue &q = *opened;
        std::set<int> found;
        int wrong = 0;
        q.scan([&](Job *job) {
            found.insert(job->number());
            JobStep::Cursor c = nullptr;
            Step *step = job->getFirstJobStep(c);
            if (!step ||
                std::string(step->messages().c_str()) != crashTestCommandFile(job->number()))
                ++wrong;
            job->deallocate();
            return 0;
        });
        EXPECT_EQ(q.damagedRecords(), 0);
        EXPECT_EQ(wrong, 0) << "a job read back with other content";
        std::vector<int> lost;
        std::set_difference(run.stored.begin(), run.stored.end(), found.begin(), found.end(),
                            std::back_inserter(lost));
        EXPECT_TRUE(lost.empty()) << lost.size() << " acknowledged jobs lost, the first "
                                  << (lost.empty() ? 0 : lost.front());
        // Looked at before the next store: over its threshold, the journal
        // has that store start a checkpoint of its own.
        std::string hidden = path.substr(0, path.rfind('/')) + "/.job_queue.checkpoint";
        EXPECT_NE(access((hidden + ".pag").c_str(), F_OK), 0) << "a checkpoint left over";
        int next = q.getCluster();
        EXPECT_GT(next, run.lastHandedOut) << "a job number would repeat";
        Job *job = crashTestJob(next);
        EXPECT_EQ(q.store(*job, 0), 0);
        job->deallocate();
    }
};

TEST_F(JobQueuePowerCut, EveryAcknowledgedStoreSurvivesACrashAtAnyPoint) {
    // Arrival 1 of a checkpoint point is the new queue's empty checkpoint;
    // arrival 3 is the second compress(). Appends: a new queue's header,
    // then a number and a job per store.
    const std::vector<std::string> points = {
        "journal-append:1",     "journal-append:12",      "journal-written:1",
        "journal-written:15",   "checkpoint-write:3",     "checkpoint-renames:1",
        "checkpoint-renames:3", "checkpoint-installed:1", "checkpoint-installed:3",
        "journal-restart:1",    "checkpoint-journal:1",   "journal-renamed:1",
        "journal-renamed:3",
    };
    const struct {
        Cut cut;
        const char *what;
    } cuts[] = {{Cut::None, "unsynced bytes whole"},
                {Cut::Shortened, "unsynced bytes cut short"},
                {Cut::Zeroed, "unsynced bytes zeroed"},
                {Cut::Garbled, "unsynced bytes garbled"}};
    int run = 0;
    for (const std::string &point : points)
        for (const auto &c : cuts) {
            SCOPED_TRACE(point + ", " + c.what);
            std::string path = dir + "/q" + std::to_string(++run);
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            path += "/job_queue";
            WriterRun crashed = runWriter(path, point);
            ASSERT_TRUE(WIFEXITED(crashed.status) &&
                        WEXITSTATUS(crashed.status) == CrashPoint::kExitCode)
                << "the writer did not end at the crash point: status " << crashed.status;
            applyCut(path + ".log", crashed.durableJournal, c.cut);
            expectRecovered(path, crashed);
        }
}

// Several threads store while the queue writes a checkpoint beside them
// (their journal outgrew its threshold); the writer ends at each step of
// the checkpoint, and the unsynced tails of both journals, the queue's and
// the one the checkpoint started, are left as a power cut may leave them.
// Arrival 1 of the rename points is the new queue's empty checkpoint.
TEST_F(JobQueuePowerCut, StoresBesideACheckpointSurviveACrashAtEachOfItsSteps) {
    namespace fs = std::filesystem;
    const char *const points[] = {"checkpoint-write:1", "checkpoint-journal:1",
                                  "journal-renamed:1", "checkpoint-renames:2",
                                  "checkpoint-installed:2"};
    const Cut cuts[] = {Cut::None, Cut::Shortened, Cut::Zeroed, Cut::Garbled};
    int run = 0;
    for (const char *point : points) {
        SCOPED_TRACE(point);
        const std::string crashed = dir + "/crashed";
        ASSERT_EQ(mkdir(crashed.c_str(), 0700), 0);
        WriterRun writer = runWriter(crashed + "/job_queue", point, kThreads);
        ASSERT_TRUE(WIFEXITED(writer.status) &&
                    WEXITSTATUS(writer.status) == CrashPoint::kExitCode)
            << "the writer did not end at the crash point: status " << writer.status;
        ASSERT_FALSE(writer.stored.empty());
        // Each cut on a copy of what the crash left.
        for (Cut cut : cuts) {
            SCOPED_TRACE(static_cast<int>(cut));
            const std::string copy = dir + "/q" + std::to_string(++run);
            std::error_code failed;
            fs::copy(crashed, copy, failed);
            ASSERT_FALSE(failed) << failed.message();
            const std::string path = copy + "/job_queue";
            const std::string hidden =
                QueueCheckpoint::hiddenJournalPath(string(path.c_str())).c_str();
            for (const std::string &journal : {path + ".log", hidden}) {
                struct stat st;
                if (::stat(journal.c_str(), &st) != 0) continue;
                // The copy's inode is its own: the original's tells.
                const std::string original = crashed + journal.substr(copy.size());
                ASSERT_EQ(::stat(original.c_str(), &st), 0);
                auto durable = writer.durableByInode.find(static_cast<long long>(st.st_ino));
                applyCut(journal,
                         durable == writer.durableByInode.end() ? QueueJournal::kHeaderSize
                                                                : durable->second,
                         cut);
            }
            expectRecovered(path, writer);
            fs::remove_all(copy, failed);
        }
        std::error_code failed;
        fs::remove_all(crashed, failed);
    }
}

// Crashes one after the other on the same queue, each writer going on with
// what the last one left.
TEST_F(JobQueuePowerCut, ASeriesOfCrashesLosesNothingAcknowledged) {
    std::string path = dir + "/job_queue";
    WriterRun all;
    for (const char *point : {"journal-written:9", "checkpoint-write:2", "journal-append:30",
                              "checkpoint-installed:3", "journal-renamed:2"}) {
        SCOPED_TRACE(point);
        WriterRun crashed = runWriter(path, point);
        ASSERT_TRUE(WIFEXITED(crashed.status) &&
                    WEXITSTATUS(crashed.status) == CrashPoint::kExitCode)
            << "status " << crashed.status;
        applyCut(path + ".log", crashed.durableJournal, Cut::Garbled);
        all.stored.insert(crashed.stored.begin(), crashed.stored.end());
        all.lastHandedOut = std::max(all.lastHandedOut, crashed.lastHandedOut);
    }
    expectRecovered(path, all);
}

}  // namespace
