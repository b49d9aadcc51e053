// The job queue's compression while submits go on: a 200 MB queue 60 %
// empty (jobs with a 64 KB command-file text, 60 % of them ended) is
// compressed while one submitter stores jobs without pause; the counters
// are the submitter's stores per second during the compression and before
// it. TARVEX_BENCH_DIR names the directory (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "runtime/store/JobQueue.h"

namespace {
constexpr int kTextBytes = 64 * 1024;
constexpr long long kQueueBytes = 200LL << 20;

std::string benchDirectory() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    std::string pattern = std::string(base && *base ? base : "/var/tmp") + "/tarvex-cq-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? buf.data() : "";
}

Job *bigJob(int number, int bytes) {
    Job *job = Job::createJob();
    job->setScheddHost("bench.example");
    job->setNumber(number);
    Step *step = Step::createStep();
    step->setNumber(0);
    step->messages(string(std::string(bytes, 'c')));
    job->addStep(step);
    return job;
}

// Stores small jobs until told to stop; the count so far.
struct Submitter {
    JobQueue &queue;
    std::atomic<bool> stop{false};
    std::atomic<long> stored{0};
    std::atomic<int> next;
    std::thread thread;
    Submitter(JobQueue &q, int first) : queue(q), next(first) {
        thread = std::thread([this] {
            while (!stop.load()) {
                Job *job = bigJob(next.fetch_add(1), 2048);
                if (queue.store(*job, 0) == 0) stored.fetch_add(1);
                job->deallocate();
            }
        });
    }
    ~Submitter() {
        stop = true;
        thread.join();
    }
};

void BM_CompressWhileSubmitting(benchmark::State &state) {
    const std::string dir = benchDirectory();
    const std::string path = dir + "/job_queue";
    double during = 0, before = 0, seconds = 0, efficiency = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        JobQueue queue(path.c_str(), O_RDWR | O_CREAT, 0660, nullptr, JobQueue::JOB_QUEUE);
        const int jobs = static_cast<int>(kQueueBytes / kTextBytes);
        {
            std::vector<Job *> stored(jobs + 1, nullptr);
            auto inParallel = [&](auto work) {
                std::atomic<int> next{1};
                std::vector<std::thread> writers;
                for (int w = 0; w < 16; ++w)
                    writers.emplace_back([&] {
                        for (int n; (n = next.fetch_add(1)) <= jobs;) work(n);
                    });
                for (std::thread &t : writers) t.join();
            };
            inParallel([&](int n) {
                stored[n] = bigJob(n, kTextBytes);
                queue.store(*stored[n], 0);
            });
            // Then three jobs of five end: 60 % of the file is dead.
            inParallel([&](int n) {
                if (n % 5 < 3) queue.terminate(*stored[n]);
                stored[n]->deallocate();
            });
        }
        efficiency = queue.efficiency();
        // The filling's own writeback is not the compression's to carry:
        // both rates are taken with the disk caught up.
        if (int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY); dirFd >= 0) {
            ::syncfs(dirFd);
            ::close(dirFd);
        }
        Submitter submitter(queue, jobs + 1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long atStart = submitter.stored.load();
        before = atStart / 2.0;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        if (queue.compress() != 0) state.SkipWithError("compress failed");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        during = (submitter.stored.load() - atStart) / seconds;
        state.ResumeTiming();
    }
    state.counters["stores_per_s_before"] = before;
    state.counters["stores_per_s_during"] = during;
    state.counters["efficiency_before"] = efficiency;
    state.counters["compress_s"] = seconds;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CompressWhileSubmitting)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
