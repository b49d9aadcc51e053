// JobStart against the real execution daemon from 8 connections at once,
// with the starter stand-in as STARTER fetching its job and waiting:
// accepted steps per second and the reply time (median and p99), with
// every starter spawned for its step and with every step taken from a pool
// of prestarted starters (the pool holds one per step, so that no refill
// runs meanwhile); the steps whose starters got their job per second (end
// to end); sync calls per accepted step. A second run measures the
// daemon's memory per active step (its table entry, its starter's reaper
// thread and the process record).
//
// The paced runs offer the orders at a set rate instead of as fast as
// replies come: order i is due at i / rate seconds, on connection i % 8,
// and its reply time is counted from when it was due, so that an order
// held up behind a slow one counts the wait (open loop). They give the
// achieved rate beside the reply times.
//
// TARVEX_BENCH_STEPS sets the steps per run (default 1000), of which a
// fifth stay active in the memory run and a quarter run from the pool.
// TARVEX_BENCH_HISTOGRAM=1 prints the reply times' histogram to stderr.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/JobStartStandin.h"
#include "testing/LogFileLines.h"
#include "testing/StartdSite.h"
#include "testing/SubmitStandinSite.h"
#include "testing/SyncCounter.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr long kWaitMs = 60000;
constexpr int kConnections = 8;

int steps() {
    const char *n = std::getenv("TARVEX_BENCH_STEPS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 1000;
}

std::unique_ptr<standin::SiteProgram> startDaemon(standin::StartdSite &site, int pool,
                                                  const char *mode) {
    site.useStarter(STARTER_STANDIN);
    site.starterMode = mode;
    std::ostringstream machine;
    machine << "    prestarted_starters = " << pool
            << "\n    max_starters = " << (pool > 0 ? pool : 100000) << "\n";
    site.debugFlags = "0";
    site.configure("", machine.str());
    auto daemon = site.start(TARV_STARTD);
    if (!standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs)) return nullptr;
    if (pool > 0 && !standin::waitForLines(site.starterEvents(), "announced", pool, kWaitMs))
        return nullptr;
    return daemon;
}

// Sends count orders from kConnections threads, job numbers from first:
// as fast as replies come (rate 0), each reply timed from its send; or at
// rate per second, open loop, each timed from when its order was due. The
// accepted ones, with each reply's time in ms, and in seconds when the
// last reply came.
int sendOrders(int port, int first, int count, double rate, std::vector<double> &replyMs,
               double &seconds) {
    std::atomic<int> next{0}, accepted{0};
    std::atomic<int64_t> lastNs{0};
    std::mutex lock;
    std::vector<std::thread> threads;
    const auto begin = Clock::now() + std::chrono::milliseconds(rate > 0 ? 20 : 0);
    for (int t = 0; t < kConnections; ++t)
        threads.emplace_back([&, t] {
            std::vector<double> mine;
            for (int k = 0;; ++k) {
                const int i = rate > 0 ? t + k * kConnections : next.fetch_add(1);
                if (i >= count) break;
                auto at = Clock::now();
                if (rate > 0) {
                    at = begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(i / rate));
                    std::this_thread::sleep_until(at);
                }
                standin::StartOrder order;
                order.jobNumber = first + i;
                order.machine = ".";
                int answer = standin::sendJobStart(port, order);
                const auto done = Clock::now();
                mine.push_back(std::chrono::duration<double, std::milli>(done - at).count());
                if (answer == 1) ++accepted;
                int64_t ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(done - begin).count();
                for (int64_t seen = lastNs.load();
                     ns > seen && !lastNs.compare_exchange_weak(seen, ns);) {
                }
            }
            std::lock_guard<std::mutex> guard(lock);
            replyMs.insert(replyMs.end(), mine.begin(), mine.end());
        });
    for (std::thread &t : threads) t.join();
    seconds = lastNs.load() / 1e9;
    return accepted.load();
}

double pick(std::vector<double> &v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void printHistogram(const char *run, const std::vector<double> &replyMs) {
    const char *wanted = std::getenv("TARVEX_BENCH_HISTOGRAM");
    if (!wanted || std::atoi(wanted) == 0 || replyMs.empty()) return;
    static const double bounds[] = {0.5, 1, 2, 3, 5, 7.5, 10, 15, 20, 30, 50, 100};
    std::vector<int> counts(std::size(bounds) + 1, 0);
    for (double ms : replyMs)
        ++counts[std::upper_bound(std::begin(bounds), std::end(bounds), ms) - std::begin(bounds)];
    std::fprintf(stderr, "%s: reply times of %zu orders\n", run, replyMs.size());
    for (size_t i = 0; i < counts.size(); ++i)
        if (i < std::size(bounds))
            std::fprintf(stderr, "  < %6.1f ms %6d\n", bounds[i], counts[i]);
        else
            std::fprintf(stderr, "  >=%6.1f ms %6d\n", bounds[i - 1], counts[i]);
}

// Orders taken up by pool starters (range(0) 1) or spawning (0), sent as
// fast as replies come (range(1) 0) or offered at range(1) per second.
void BM_JobStart(benchmark::State &state) {
    const bool fromPool = state.range(0) != 0;
    const double rate = static_cast<double>(state.range(1));
    const int total = fromPool ? std::max(1, steps() / 4) : steps();
    standin::StartdSite site("startd-bench");
    auto daemon = startDaemon(site, fromPool ? total : 0, "wait");
    if (!site.ready() || !daemon) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    std::vector<double> replyMs;
    int accepted = 0;
    double acceptSeconds = 0, fetchSeconds = 0;
    long syncs = -1;
    for (auto _ : state) {
        standin::SyncCounter counter(daemon->pid());
        auto begin = Clock::now();
        accepted = sendOrders(site.streamPort(), 1, total, rate, replyMs, acceptSeconds);
        // Every accepted step's starter fetches its job (a pool starter
        // records "pool PID job STEP", a spawned one "job STEP").
        if (!standin::waitForLines(site.starterEvents(), "job ", accepted, kWaitMs))
            state.SkipWithError("not every starter fetched its job");
        fetchSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
        syncs = counter.stop();
    }
    daemon->signal(SIGTERM);
    if (daemon->exitCode(kWaitMs) != 0) state.SkipWithError("the daemon did not stop cleanly");
    state.counters["accepted"] = accepted;
    if (rate > 0) state.counters["offered_per_s"] = rate;
    state.counters["steps_per_s"] = acceptSeconds > 0 ? accepted / acceptSeconds : 0;
    state.counters["fetched_per_s"] = fetchSeconds > 0 ? accepted / fetchSeconds : 0;
    printHistogram(fromPool ? "pool" : "spawning", replyMs);
    state.counters["median_ms"] = pick(replyMs, 0.5);
    state.counters["p99_ms"] = pick(replyMs, 0.99);
    state.counters["syncs_per_step"] = syncs < 0 || accepted == 0 ? -1.0 : double(syncs) / accepted;
}
BENCHMARK(BM_JobStart)
    ->ArgNames({"pool", "rate"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 600})
    ->Args({0, 1200})
    ->Args({1, 1000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ActiveStepMemory(benchmark::State &state) {
    const int active = std::max(1, steps() / 5);
    standin::StartdSite site("startd-bench");
    auto daemon = startDaemon(site, 0, "wait");
    if (!site.ready() || !daemon) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    // A few steps first, so that what every step shares is in place.
    std::vector<double> replyMs;
    double seconds = 0;
    int warm = sendOrders(site.streamPort(), 1, kConnections, 0, replyMs, seconds);
    standin::waitForLines(site.starterEvents(), "job ", warm, kWaitMs);
    long before = standin::residentKb(daemon->pid());
    int accepted = 0;
    for (auto _ : state) {
        accepted = sendOrders(site.streamPort(), 1 + kConnections, active, 0, replyMs, seconds);
        standin::waitForLines(site.starterEvents(), "job ", warm + accepted, kWaitMs);
    }
    long after = standin::residentKb(daemon->pid());
    daemon->signal(SIGTERM);
    if (daemon->exitCode(kWaitMs) != 0) state.SkipWithError("the daemon did not stop cleanly");
    state.counters["active"] = accepted;
    state.counters["rss_kB_per_step"] = accepted > 0 ? double(after - before) / accepted : 0;
}
BENCHMARK(BM_ActiveStepMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
