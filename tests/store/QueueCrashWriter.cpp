// The writer of the power-cut tests: stores jobs one after the other into
// the queue named by argv[1], running compress() after every argv[2]
// stores, until argv[3] jobs are stored. After every operation that
// answered success it reports on fd 3 what is durable now: the number
// handed out or stored, and the journal's size. The test-only crash hook
// (TARVEX_STORE_CRASH_AT) ends it at the chosen point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "QueueCrashReport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"

namespace {

long long journalSize(const std::string &path) {
    struct stat st;
    return ::stat((path + ".log").c_str(), &st) == 0 ? st.st_size : -1;
}

void report(const std::string &path, int number, int what) {
    QueueCrashReport r{number, what, journalSize(path)};
    if (write(3, &r, sizeof r) != sizeof r) _exit(10);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 9;
    std::string path = argv[1];
    int every = std::atoi(argv[2]);
    int stores = std::atoi(argv[3]);
    try {
        JobQueue q(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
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
