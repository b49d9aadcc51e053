// A writer process stores 10,000 jobs from several threads and reports each
// store that answered success through a pipe; it is killed with SIGKILL in
// the middle. Every reported store must read back whole, no record may be
// damaged, and the job numbers must go on above every number handed out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QueueTestDir.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/JobQueue.h"

namespace {

constexpr int kStores = 10000;
constexpr int kWriterThreads = 8;
constexpr int kCommandFileBytes = 2048;

std::string commandFileOf(int number) {
    std::string text(kCommandFileBytes, ' ');
    for (int i = 0; i < kCommandFileBytes; ++i)
        text[i] = static_cast<char>('a' + (number + i) % 26);
    return text;
}

Job *jobNumbered(int number) {
    Job *job = Job::createJob();
    job->setScheddHost("crash.test");
    job->setNumber(number);
    Step *step = Step::createStep();
    step->setNumber(0);
    step->messages(string(commandFileOf(number)));
    job->addStep(step);
    return job;
}

// The writer process: stores until killed, reporting each acknowledged job
// number on fd. A writer that gets through all its stores before the kill
// lands (a loaded machine can hold the reader back) waits to be killed, so
// the test always ends with the kill it is about. One that is to end at a
// crash point stores on until it gets there (the journal keeps growing, so
// checkpoints keep falling due beside the stores), up to ten times as many
// stores; then it ends without having crashed.
[[noreturn]] void writer(const std::string &path, int fd, bool untilCrash) {
    std::atomic<int> left{untilCrash ? 10 * kStores : kStores};
    try {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriterThreads; ++t)
            threads.emplace_back([&] {
                while (left.fetch_sub(1) > 0) {
                    int number = q.getCluster();
                    if (number < 1) _exit(2);
                    Job *job = jobNumbered(number);
                    int rc = q.store(*job, 0);
                    job->deallocate();
                    if (rc != 0) _exit(3);
                    // One write of 4 bytes on a pipe is atomic.
                    if (write(fd, &number, sizeof number) != sizeof number) _exit(4);
                }
            });
        for (std::thread &t : threads) t.join();
    } catch (...) {
        _exit(5);
    }
    if (untilCrash) _exit(6);
    for (;;) pause();
}

class JobQueueCrash : public QueueTestDir {
  protected:
    JobQueueCrash() : QueueTestDir("crash") {}
    void SetUp() override {
        QueueTestDir::SetUp();
        path = dir + "/job_queue";
    }

    // Runs a writer, kills it once it has reported killAfter stores (or,
    // with crashAt, lets the test hook end it there, however many stores
    // that takes), and answers every number it reported.
    std::set<int> runAndKill(int killAfter, const char *crashAt = nullptr) {
        int acks[2];
        EXPECT_EQ(pipe(acks), 0);
        pid_t child = fork();
        if (child == 0) {
            close(acks[0]);
            if (crashAt) setenv("TARVEX_STORE_CRASH_AT", crashAt, 1);
            writer(path, acks[1], crashAt != nullptr);
        }
        close(acks[1]);
        std::set<int> acknowledged;
        int number = 0;
        bool killed = false;
        while (read(acks[0], &number, sizeof number) == sizeof number) {
            acknowledged.insert(number);
            if (!crashAt && !killed && static_cast<int>(acknowledged.size()) >= killAfter) {
                kill(child, SIGKILL);
                killed = true;  // what it reported before dying still counts
            }
        }
        close(acks[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        if (crashAt) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == CrashPoint::kExitCode)
                << "the writer did not end at the crash point: status " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the writer ended on its own with status " << status;
        }
        return acknowledged;
    }

    // The queue holds every acknowledged job whole, and numbers go on above.
    void expectAllFound(const std::set<int> &acknowledged) {
        JobQueue q(path.c_str(), O_RDWR, 0660, nullptr, JobQueue::JOB_QUEUE);
        std::set<int> found;
        int wrong = 0;
        int scanned = q.scan([&](Job *job) {
            found.insert(job->number());
            JobStep::Cursor c = nullptr;
            Step *step = job->getFirstJobStep(c);
            if (!step || std::string(step->messages().c_str()) != commandFileOf(job->number()))
                ++wrong;
            job->deallocate();
            return 0;
        });
        EXPECT_EQ(scanned, static_cast<int>(found.size()));
        EXPECT_EQ(q.damagedRecords(), 0);
        EXPECT_EQ(wrong, 0) << "a job read back with other content";
        int missing = 0;
        for (int n : acknowledged)
            if (!found.count(n)) ++missing;
        EXPECT_EQ(missing, 0) << "acknowledged stores lost";
        if (!acknowledged.empty()) {
            EXPECT_GT(q.getCluster(), *acknowledged.rbegin()) << "a job number would repeat";
        }
    }

    std::string path;
};

TEST_F(JobQueueCrash, EveryAcknowledgedStoreSurvivesKillNine) {
    std::set<int> acknowledged;
    // Three writers in turn, each killed at another point of its run, each
    // going on with the queue the last one left.
    for (int killAfter : {kStores / 2, kStores / 3, 2 * kStores / 3}) {
        std::set<int> round = runAndKill(killAfter);
        ASSERT_GE(static_cast<int>(round.size()), killAfter);
        acknowledged.insert(round.begin(), round.end());
        expectAllFound(acknowledged);
    }
}

// The journal outgrows its threshold midway, and the checkpoint is written
// while the writer threads go on storing into both journals; the writer
// ends at each step of it. Arrival 1 of the rename points is the new
// queue's empty checkpoint.
TEST_F(JobQueueCrash, AStoreBesideACheckpointSurvivesACrashAtEachOfItsSteps) {
    const char *const points[] = {"checkpoint-write:1", "checkpoint-journal:1",
                                  "journal-renamed:1", "checkpoint-renames:2",
                                  "checkpoint-installed:2"};
    // The writers first: the crash hook reads its setting once per process,
    // so this one must not reach it before it forks them.
    std::vector<std::set<int>> acknowledged;
    for (size_t i = 0; i < std::size(points); ++i) {
        SCOPED_TRACE(points[i]);
        path = dir + "/beside" + std::to_string(i);
        acknowledged.push_back(runAndKill(kStores, points[i]));
    }
    for (size_t i = 0; i < std::size(points); ++i) {
        SCOPED_TRACE(points[i]);
        path = dir + "/beside" + std::to_string(i);
        expectAllFound(acknowledged[i]);
        std::string hidden = dir + "/.beside" + std::to_string(i) + ".checkpoint";
        for (const char *leftover : {".pag", ".dir", ".log"})
            EXPECT_NE(access((hidden + leftover).c_str(), F_OK), 0) << leftover << " left over";
    }
}

}  // namespace
