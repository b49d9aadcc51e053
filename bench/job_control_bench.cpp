// Job control against the real job-queue daemon: queued jobs removed by
// the central manager (JobRemove, 6) from 8 connections at once, each
// order on a connection of its own from the central manager's address and
// answered only once the removal is durable; the removals per second, the
// 99th percentile of the answer time and the syncs per removal. And a
// JobModify (35) burst: one record per queued step (its account and its
// wall-clock limits) from 8 connections, counted once the daemon has
// written every step into its job queue (made durable by the daemon's
// shared syncs, as JobModify has no answer to wait for them); the
// modifications per second, and when the last order's connection ended.
//
// Options before the benchmark library's own: --jobs=N (default 10000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/model/ModifyParms.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/SyncCounter.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kConnections = 8;
int jobCount = 10000;

standin::DispatchPrograms programs() { return {TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}; }

// Runs f(i) for i in [0, n) on kConnections threads.
template <class F>
void onConnections(int n, F f) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kConnections; ++t)
        threads.emplace_back([&] {
            for (int i; (i = next++) < n;) f(i);
        });
    for (auto &t : threads) t.join();
}

void BM_RemoveQueuedJobs(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        standin::DispatchSite site(programs(), "0x1");
        std::vector<std::string> ids(static_cast<size_t>(jobCount));
        onConnections(jobCount, [&](int i) { ids[static_cast<size_t>(i)] = site.submitStep(); });
        if (!site.ok || std::count(ids.begin(), ids.end(), std::string()) > 0) {
            state.SkipWithError("the site did not start or a job was not stored");
            return;
        }
        std::vector<double> latencies(ids.size());
        std::atomic<int> refused{0};
        standin::SyncCounter syncs(site.daemon->pid());
        state.ResumeTiming();
        auto begin = Clock::now();
        onConnections(jobCount, [&](int i) {
            standin::ControlOrder order;
            order.number = 6;
            order.fields = {standin::textField(ids[static_cast<size_t>(i)]),
                            standin::textField("bench")};
            auto sent = Clock::now();
            if (standin::cmOrder(standin::kSiteCmAddress, site.site.streamPort(), order) !=
                std::vector<int>{1})
                ++refused;
            latencies[static_cast<size_t>(i)] =
                std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        });
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        const long synced = syncs.stop();
        if (refused > 0) {
            state.SkipWithError("not every removal was answered 1");
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["removals_per_s"] = static_cast<double>(ids.size()) / seconds;
        state.counters["p99_reply_ms"] = latencies[latencies.size() * 99 / 100];
        state.counters["syncs_per_removal"] =
            synced < 0 ? -1.0 : static_cast<double>(synced) / static_cast<double>(ids.size());
    }
}
void BM_ModifyQueuedSteps(benchmark::State &state) {
    constexpr int kExtendHard = 0x10000, kExtendSoft = 0x100000;
    for (auto _ : state) {
        state.PauseTiming();
        // The line each stored step leaves is the one counted.
        standin::DispatchSite site(programs(), "0x20000");
        std::vector<std::string> ids(static_cast<size_t>(jobCount));
        onConnections(jobCount, [&](int i) { ids[static_cast<size_t>(i)] = site.submitStep(); });
        if (!site.ok || std::count(ids.begin(), ids.end(), std::string()) > 0) {
            state.SkipWithError("the site did not start or a job was not stored");
            return;
        }
        std::atomic<int> unsent{0};
        state.ResumeTiming();
        auto begin = Clock::now();
        onConnections(jobCount, [&](int i) {
            ZqModifyParms parms;
            parms.stepIds = {string(ids[static_cast<size_t>(i)].c_str())};
            parms.add(21 | kExtendHard | kExtendSoft, Element::allocate_int64(7200));
            parms.add(5, Element::allocate_string(string("bench")));
            if (!standin::modifyOrder(standin::kSiteCmAddress, site.site.streamPort(), parms))
                ++unsent;
        });
        const double sentAfter = std::chrono::duration<double>(Clock::now() - begin).count();
        const bool stored = standin::waitForLines(site.site.log(),
                                                  "MODIFY: JobQueue update was successful", jobCount,
                                                  120000);
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        if (unsent > 0 || !stored) {
            state.SkipWithError("not every modification was sent and stored");
            return;
        }
        state.counters["modifications_per_s"] = static_cast<double>(ids.size()) / seconds;
        state.counters["sent_after_s"] = sentAfter;
    }
}

BENCHMARK(BM_RemoveQueuedJobs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModifyQueuedSteps)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--jobs=", 7) == 0)
            jobCount = std::max(1, std::atoi(argv[i] + 7));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
