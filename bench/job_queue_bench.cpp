// Durable job stores per second from 1, 8 and 64 concurrent writers, each
// job one step with a 2 KB command file, beside the raw fdatasync rate of
// the same file system (the physical limit of one sync per store), measured
// in the same run. TARVEX_BENCH_DIR names the directory (on the file system
// to measure; default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"

namespace {

constexpr int kStoresPerIteration = 256;
constexpr int kCommandFileBytes = 2048;

std::string benchDirectory() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/tarvex-jq-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

class Directory {
  public:
    Directory() : path_(benchDirectory()) {}
    ~Directory() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

Job *commandFileJob(int number) {
    Job *job = Job::createJob();
    job->setScheddHost("bench.example");
    job->setNumber(number);
    Step *step = Step::createStep();
    step->setNumber(0);
    step->messages(string(std::string(kCommandFileBytes, 'c')));
    job->addStep(step);
    return job;
}

// One write of a record's size and one fdatasync per iteration: what a store
// would cost if every store paid its own sync.
void BM_RawFdatasync(benchmark::State &state) {
    Directory dir;
    std::string path = dir.path() + "/sync";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (dir.path().empty() || fd < 0) {
        state.SkipWithError("cannot make the benchmark file");
        return;
    }
    std::vector<char> block(kCommandFileBytes + 512, 'r');
    off_t offset = 0;
    for (auto _ : state) {
        if (pwrite(fd, block.data(), block.size(), offset) != static_cast<ssize_t>(block.size()) ||
            fdatasync(fd) != 0) {
            state.SkipWithError("write or fdatasync failed");
            break;
        }
        offset += static_cast<off_t>(block.size());
    }
    close(fd);
    state.counters["syncs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawFdatasync)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each iteration: writers threads store kStoresPerIteration jobs between
// them; every store waits until it is on stable storage.
void BM_DurableStores(benchmark::State &state) {
    const int writers = static_cast<int>(state.range(0));
    Directory dir;
    if (dir.path().empty()) {
        state.SkipWithError("cannot make the benchmark directory");
        return;
    }
    std::string path = dir.path() + "/job_queue";
    JobQueue queue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
    std::atomic<int> nextNumber{1};
    std::atomic<int> failures{0};
    uint64_t syncsBefore = queue.syncCount();
    for (auto _ : state) {
        std::atomic<int> left{kStoresPerIteration};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&] {
                while (left.fetch_sub(1) > 0) {
                    Job *job = commandFileJob(nextNumber.fetch_add(1));
                    if (queue.store(*job, 0) != 0) ++failures;
                    job->deallocate();
                }
            });
        for (std::thread &t : threads) t.join();
    }
    if (failures.load()) state.SkipWithError("a store failed");
    double stores = static_cast<double>(state.iterations()) * kStoresPerIteration;
    state.counters["stores_per_s"] = benchmark::Counter(stores, benchmark::Counter::kIsRate);
    state.counters["syncs_per_store"] =
        benchmark::Counter(static_cast<double>(queue.syncCount() - syncsBefore) / stores);
}
BENCHMARK(BM_DurableStores)
    ->Arg(1)
    ->Arg(8)
    ->Arg(64)
    ->ArgName("writers")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
