// The semaphore alone: acquisitions per second and how often a thread went
// to sleep per release (voluntary context switches, so every wake-up of a
// waiter that must sleep again counts), for writers only and for readers
// mixed with writers, on one semaphore and spread over many.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/sync/Semaphore.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr long kOpsPerRun = 200000;  // shared out among the threads

long voluntarySwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// A hold long enough that others queue behind it.
void work(long &guarded) {
    for (int i = 0; i < 32; ++i) benchmark::DoNotOptimize(++guarded);
}

// range(0): threads; range(1): readers per writer (0: writers only);
// range(2): semaphores the threads spread over.
void BM_Semaphore(benchmark::State &state) {
    const int threads = static_cast<int>(state.range(0));
    const int readersPerWriter = static_cast<int>(state.range(1));
    const int locks = static_cast<int>(state.range(2));
    const long ops = kOpsPerRun / threads;
    std::vector<std::unique_ptr<Semaphore>> sems;
    for (int i = 0; i < locks; ++i) sems.push_back(std::make_unique<Semaphore>(1, 0));
    std::vector<long> guarded(static_cast<size_t>(locks) * 16, 0);
    long releases = 0, sleeps = 0;
    double seconds = 0;
    for (auto _ : state) {
        // The threads are made and waiting before the clock starts: what
        // is timed is their acquisitions, from the start signal until the
        // last of them is done.
        std::atomic<long> slept{0};
        std::atomic<int> waiting{0}, done{0};
        std::atomic<bool> go{false};
        Clock::time_point start, end;
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t)
            pool.emplace_back([&, t] {
                const bool reader = readersPerWriter > 0 && t % (readersPerWriter + 1) != 0;
                ++waiting;
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                long before = voluntarySwitches();
                for (long i = 0; i < ops; ++i) {
                    size_t which = locks == 1 ? 0 : static_cast<size_t>((i * 31 + t * 17) % locks);
                    Semaphore &s = *sems[which];
                    long local = 0;
                    if (reader) {
                        s.pr();
                        work(local);
                    } else {
                        s.p();
                        work(guarded[which * 16]);
                    }
                    s.v();
                }
                if (done.fetch_add(1) + 1 == threads) end = Clock::now();
                slept += voluntarySwitches() - before;
            });
        while (waiting.load() < threads) std::this_thread::yield();
        start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread &t : pool) t.join();
        const double iteration = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(iteration);
        seconds += iteration;
        releases += ops * threads;
        sleeps += slept;
    }
    state.SetItemsProcessed(releases);
    state.counters["acquisitions_per_s"] = seconds > 0 ? static_cast<double>(releases) / seconds : 0;
    state.counters["sleeps_per_release"] = releases > 0 ? static_cast<double>(sleeps) / releases : 0;
}

void Shapes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"threads", "readers_per_writer", "semaphores"});
    for (int threads : {2, 8, 64, 256}) b->Args({threads, 0, 1});
    for (int threads : {8, 64}) b->Args({threads, 3, 1});
    for (int threads : {8, 64}) b->Args({threads, 0, 1024});
    for (int threads : {8, 64}) b->Args({threads, 3, 1024});
}
BENCHMARK(BM_Semaphore)->Apply(Shapes)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
