// The job queue after a sync of its journal failed. This program's own
// fdatasync and ftruncate stand in for the system's: armed, fdatasync fails
// once, and it keeps the bytes that sync left unwritten as Linux may: they
// never reach the disk, and a later sync does not write them either (their
// pages count as clean) unless a cut removed them from the file. A writer
// process fails an operation that way, goes on, and ends as a power cut ends it:
// the journal then holds only what reached the disk. The queue must open
// with every store that answered success.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "QueueCrashReport.h"
#include "QueueTestDir.h"
#include "runtime/base/Error.h"
#include "runtime/store/FileSystemCommit.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueJournal.h"

namespace {

// The journal the stand-ins watch, and what a failed sync did not write.
struct SyncFault {
    std::string journal;    // empty: none watched
    off_t armedAbove = -1;  // the next sync of a journal longer than this fails
    off_t synced = 0;       // the journal's size at its last successful sync
    off_t lostFrom = 0, lostTo = 0;
};
SyncFault fault;

bool isWatchedJournal(int fd, off_t *size) {
    if (fault.journal.empty()) return false;
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != fault.journal) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    if (size) *size = st.st_size;
    return true;
}

}  // namespace

extern "C" int fdatasync(int fd) {
    off_t size = 0;
    bool journal = isWatchedJournal(fd, &size);
    if (journal && fault.armedAbove >= 0 && size > fault.armedAbove) {
        fault.armedAbove = -1;
        fault.lostFrom = fault.synced;
        fault.lostTo = size;
        errno = EIO;
        return -1;
    }
    int rc = static_cast<int>(::syscall(SYS_fdatasync, fd));
    if (rc == 0 && journal) fault.synced = size;
    return rc;
}

// A sync of the whole file system writes the watched journal too.
extern "C" int syncfs(int fd) {
    int rc = static_cast<int>(::syscall(SYS_syncfs, fd));
    struct stat st;
    if (rc == 0 && !fault.journal.empty() && fault.lostTo == fault.lostFrom &&
        ::stat(fault.journal.c_str(), &st) == 0)
        fault.synced = st.st_size;
    return rc;
}

extern "C" int ftruncate(int fd, off_t length) {
    if (isWatchedJournal(fd, nullptr)) {
        if (length <= fault.lostFrom) fault.lostTo = fault.lostFrom;  // the lost pages are gone
        if (length < fault.lostTo) fault.lostTo = length;
        if (length < fault.synced) fault.synced = length;
    }
    return static_cast<int>(::syscall(SYS_ftruncate, fd, length));
}

namespace {

class JobQueueSyncFailure : public QueueTestDir {
  protected:
    JobQueueSyncFailure() : QueueTestDir("syncfail") {}
    void SetUp() override {
        QueueTestDir::SetUp();
        path = dir + "/job_queue";
    }

    std::string path;
};

int storeJob(JobQueue &q, int number) {
    Job *job = crashTestJob(number);
    int rc = q.store(*job, 0);
    job->deallocate();
    return rc;
}

JobQueue *openQueue(const std::string &path) {
    return new JobQueue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
}

// Steps up to an operation whose sync of the journal fails (armed to fail):
// 0 when the operation answered failure, with q the queue to go on with.
struct FailingSync {
    const char *what;
    int (*failing)(const std::string &path, JobQueue *&q);
    std::set<int> expected;  // the jobs the queue holds in the end
};

// The writer: the failing steps, the queue used again and job 3 stored;
// then the power cut. The exit status names the step that went wrong.
int failedSyncThenPowerCut(const std::string &path, const FailingSync &f) {
    fault.journal = path + ".log";
    JobQueue *q = nullptr;
    if (f.failing(path, q) != 0) return 3;
    if (q->error() != 0) return 4;
    if (storeJob(*q, 3) != 0) return 5;
    // The power cut: the bytes the failed sync left behind are not on the
    // disk. The queue is not closed (a close would fold the journal in).
    if (fault.lostTo > fault.lostFrom) {
        int fd = ::open(fault.journal.c_str(), O_WRONLY);
        std::string zeros(static_cast<size_t>(fault.lostTo - fault.lostFrom), '\0');
        if (fd < 0 || ::pwrite(fd, zeros.data(), zeros.size(), fault.lostFrom) !=
                          static_cast<ssize_t>(zeros.size()))
            return 6;
    }
    return 0;
}

TEST_F(JobQueueSyncFailure, StoresAfterAFailedSyncSurviveAPowerCut) {
    const FailingSync cases[] = {
        {"a store whose sync fails",
         [](const std::string &queue, JobQueue *&q) {
             q = openQueue(queue);
             if (storeJob(*q, 1) != 0) return 1;
             fault.armedAbove = 0;
             return storeJob(*q, 2) == 0 ? 1 : 0;
         },
         {1, 3}},
        {"a store made durable by a sync of its file system, then one whose sync fails",
         [](const std::string &queue, JobQueue *&q) {
             q = openQueue(queue);
             FileSystemCommit files;
             files.shareWith(q->syncRider());
             Job *job = crashTestJob(1);
             JobQueue::Pending stored;
             int rc = q->store(*job, 0, &stored);
             job->deallocate();
             const uint64_t syncs = q->syncCount();
             if (rc != 0 || files.makeDurable(string(queue.substr(0, queue.rfind('/')).c_str())) != 0 ||
                 q->waitDurable(stored) != 0 || q->syncCount() != syncs)
                 return 1;
             files.shareWith(nullptr);
             fault.armedAbove = 0;
             return storeJob(*q, 2) == 0 ? 1 : 0;
         },
         {1, 3}},
        {"a store waited for later, whose sync fails",
         [](const std::string &queue, JobQueue *&q) {
             q = openQueue(queue);
             if (storeJob(*q, 1) != 0) return 1;
             Job *job = crashTestJob(2);
             JobQueue::Pending stored;
             int rc = q->store(*job, 0, &stored);
             job->deallocate();
             if (rc != 0) return 1;
             fault.armedAbove = 0;
             return q->waitDurable(stored) == 0 ? 1 : 0;
         },
         {1, 3}},
        {"a checkpoint whose new journal fails to sync",
         [](const std::string &queue, JobQueue *&q) {
             q = openQueue(queue);
             if (storeJob(*q, 1) != 0 || storeJob(*q, 2) != 0) return 1;
             // The new journal is synced under its hidden name, before it
             // takes the queue journal's place.
             const SyncFault saved = fault;
             const size_t slash = queue.rfind('/');
             fault.journal =
                 queue.substr(0, slash) + "/." + queue.substr(slash + 1) + ".checkpoint.log";
             fault.armedAbove = 0;
             const int rc = q->compress();
             const bool failedThere = fault.armedAbove == -1;
             fault = saved;
             return rc != 0 && failedThere ? 0 : 1;
         },
         {1, 2, 3}},
        {"a new queue whose header fails to sync",
         [](const std::string &queue, JobQueue *&q) {
             fault.armedAbove = QueueJournal::kHeaderSize;  // the header record's sync
             try {
                 delete openQueue(queue);
                 return 1;
             } catch (ZqError *e) {
                 delete e;
             }
             q = openQueue(queue);
             return 0;
         },
         {3}},
    };
    int run = 0;
    for (const FailingSync &c : cases) {
        SCOPED_TRACE(c.what);
        std::string queue = path + std::to_string(++run);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(failedSyncThenPowerCut(queue, c));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;

        std::set<int> found;
        try {
            JobQueue q(queue.c_str(), O_RDWR, 0660, nullptr, JobQueue::JOB_QUEUE);
            q.scan([&](Job *job) {
                found.insert(job->number());
                job->deallocate();
                return 0;
            });
            EXPECT_EQ(q.damagedRecords(), 0);
        } catch (ZqError *e) {
            ADD_FAILURE() << "the queue does not open: " << e->code();
            delete e;
        }
        // Neither an acknowledged store lost, nor one that failed back.
        EXPECT_EQ(found, c.expected);
    }
}

}  // namespace
