// Step dispatch against the real job-queue daemon:
// - JobStart: one-machine steps started from 8 central-manager connections
//   at once (each order on a connection of its own from the central
//   manager's address), counted once every start order has reached the
//   execution-daemon stand-in; the starts per second and the 99th
//   percentile of the answer time.
// - Tree: one start order to the seven stand-in nodes of the site, timed
//   from the JobStart to the last node's record of it.
//
// Options before the benchmark library's own: --steps=N (default 2000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/DispatchSite.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kConnections = 8;
int stepCount = 2000;

standin::DispatchPrograms programs() { return {TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}; }

void BM_JobStart(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Only the lines the benchmark waits for.
        standin::DispatchSite site(programs(), "0x1");
        auto node = site.node(standin::kStartdNodes[0]);
        std::vector<std::string> ids;
        for (int i = 0; i < stepCount; ++i) ids.push_back(site.submitStep());
        if (!site.ok || !node->ready() ||
            std::count(ids.begin(), ids.end(), std::string()) > 0) {
            state.SkipWithError("the site did not start or a job was not stored");
            return;
        }
        standin::Dispatch d{{standin::kStartdNodes[0]}};
        std::vector<double> latencies(ids.size());
        std::atomic<int> next{0}, refused{0};
        state.ResumeTiming();
        auto begin = Clock::now();
        std::vector<std::thread> senders;
        for (int t = 0; t < kConnections; ++t)
            senders.emplace_back([&] {
                for (int i; (i = next++) < static_cast<int>(ids.size());) {
                    auto sent = Clock::now();
                    if (site.jobStart(ids[i], d) != 1) ++refused;
                    latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - sent)
                                       .count();
                }
            });
        for (auto &s : senders) s.join();
        bool delivered = node->waitFor("order ", static_cast<int>(ids.size()));
        double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);
        if (!delivered || refused > 0) {
            state.SkipWithError("not every start was answered 1 and delivered");
            return;
        }
        std::sort(latencies.begin(), latencies.end());
        state.counters["starts_per_s"] = static_cast<double>(ids.size()) / seconds;
        state.counters["p99_reply_ms"] = latencies[latencies.size() * 99 / 100];
    }
}

void BM_TreeDelivery(benchmark::State &state) {
    standin::DispatchSite site(programs(), "0x1");
    std::vector<std::unique_ptr<standin::StartdNode>> nodes;
    for (const char *a : standin::kStartdNodes) nodes.push_back(site.node(a));
    standin::Dispatch d;
    d.machines.assign(std::begin(standin::kStartdNodes), std::end(standin::kStartdNodes));
    for (auto _ : state) {
        state.PauseTiming();
        std::string id = site.submitStep();
        state.ResumeTiming();
        auto begin = Clock::now();
        if (id.empty() || site.jobStart(id, d) != 1) {
            state.SkipWithError("the start was not answered 1");
            return;
        }
        state.counters["reply_ms"] =
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        for (auto &n : nodes)
            if (!n->waitFor("order " + id)) {
                state.SkipWithError("a node did not get the order");
                return;
            }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
}
}  // namespace

BENCHMARK(BM_JobStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeDelivery)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--steps=", 8) == 0)
            stepCount = std::max(8, std::atoi(argv[i] + 8));
        else
            rest.push_back(argv[i]);
    }
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
