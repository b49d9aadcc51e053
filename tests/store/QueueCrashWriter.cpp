// The writer of the power-cut tests: stores jobs one after the other into
// the queue named by argv[1], running compress() after every argv[2]
// stores, until argv[3] jobs are stored. With argv[4], that many threads
// store at once instead, with no compress() of their own: the journal
// outgrows its threshold and the queue writes its checkpoint beside them.
// After every operation that answered success it reports on fd 3 what is
// durable now: the number handed out or stored, and the sizes of the
// journal and of a checkpoint's new journal. The test-only crash hook
// (TARVEX_STORE_CRASH_AT) ends it at the chosen point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "QueueCrashReport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueCheckpoint.h"

namespace {

void sizeOf(const std::string &file, long long &size, long long &inode) {
    struct stat st;
    bool there = ::stat(file.c_str(), &st) == 0;
    size = there ? st.st_size : -1;
    inode = there ? static_cast<long long>(st.st_ino) : -1;
}

void report(const std::string &path, int number, int what) {
    QueueCrashReport r{number, what, 0, 0, 0, 0};
    sizeOf(path + ".log", r.journalSize, r.journalInode);
    sizeOf(QueueCheckpoint::hiddenJournalPath(string(path.c_str())).c_str(), r.nextSize,
           r.nextInode);
    // One write on a pipe, smaller than its atomic size.
    if (write(3, &r, sizeof r) != sizeof r) _exit(10);
}

int storeFromThreads(JobQueue &q, const std::string &path, int threads, int stores) {
    std::atomic<int> left{stores};
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([&] {
            while (left.fetch_sub(1) > 0 && failed == 0) {
                int number = q.getCluster();
                if (number < 1) {
                    failed = 2;
                    return;
                }
                report(path, number, QueueCrashReport::kHandedOut);
                Job *job = crashTestJob(number);
                int rc = q.store(*job, 0);
                job->deallocate();
                if (rc != 0) {
                    failed = 3;
                    return;
                }
                report(path, number, QueueCrashReport::kStored);
            }
        });
    for (std::thread &t : writers) t.join();
    return failed;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) return 9;
    std::string path = argv[1];
    int every = std::atoi(argv[2]);
    int stores = std::atoi(argv[3]);
    int threads = argc == 5 ? std::atoi(argv[4]) : 0;
    try {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
        if (threads > 0) return storeFromThreads(q, path, threads, stores);
        for (int i = 1; i <= stores; ++i) {
            int number = q.getCluster();
            if (number < 1) return 2;
            report(path, number, QueueCrashReport::kHandedOut);
            Job *job = crashTestJob(number);
            int rc = q.store(*job, 0);
            job->deallocate();
            if (rc != 0) return 3;
            report(path, number, QueueCrashReport::kStored);
            if (i % every == 0) {
                if (q.compress() != 0) return 4;
                report(path, 0, QueueCrashReport::kCheckpoint);
            }
        }
    } catch (...) {
        return 5;
    }
    return 0;
}
