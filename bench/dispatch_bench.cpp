// Step dispatch against the real job-queue daemon:
// - JobStart: one-machine steps started from 8 central-manager connections
//   at once (each order on a connection of its own from the central
//   manager's address), counted once every start order has reached the
//   execution-daemon stand-in; the starts per second and the 99th
//   percentile of the answer time.
// - Tree: one start order to 16, 64, 200 and 256 stand-in processes (one per
//   loopback address) through the tree, timed from the JobStart to the
//   last node's record of it; the daemon's peak thread count beside it.
//
// Options before the benchmark library's own: --steps=N (default 2000).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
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

// The addresses of n execution daemons, 127.1.x.y.
std::vector<std::string> nodeAddresses(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
    return out;
}

// The daemon's threads now (/proc), -1 unknown.
int threadsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Whether every node's events file has grown past its size before.
bool allGrown(const std::vector<std::unique_ptr<standin::StartdNode>> &nodes,
              std::vector<off_t> &sizes) {
    bool all = true;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (sizes[i] < 0) continue;  // grown already
        struct stat st;
        off_t now = ::stat(nodes[i]->eventsPath().c_str(), &st) == 0 ? st.st_size : 0;
        if (now > sizes[i])
            sizes[i] = -1;
        else
            all = false;
    }
    return all;
}

void BM_TreeDelivery(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::vector<std::string> addresses = nodeAddresses(n);
    standin::DispatchSite site(programs(), "0x1", addresses);
    // The stand-ins start in parallel: each waits until it listens.
    std::vector<std::unique_ptr<standin::StartdNode>> nodes(addresses.size());
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> starters;
        for (int t = 0; t < 16; ++t)
            starters.emplace_back([&] {
                for (size_t i; (i = next++) < addresses.size();)
                    nodes[i] = site.node(addresses[i].c_str());
            });
        for (auto &t : starters) t.join();
    }
    for (auto &node : nodes)
        if (!site.ok || !node->ready()) {
            state.SkipWithError("the site or a stand-in did not start");
            return;
        }
    standin::Dispatch d;
    d.machines = addresses;
    int peakThreads = 0;
    std::vector<double> replies;
    // One start order to every node and the time to its last delivery;
    // negative when a node did not get it in time.
    auto deliver = [&](const std::string &id, std::chrono::seconds limit) {
        std::vector<off_t> sizes;
        for (auto &node : nodes) {
            struct stat st;
            sizes.push_back(::stat(node->eventsPath().c_str(), &st) == 0 ? st.st_size : 0);
        }
        auto begin = Clock::now();
        if (id.empty() || site.jobStart(id, d) != 1) return -1.0;
        replies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        while (!allGrown(nodes, sizes)) {
            peakThreads = std::max(peakThreads, threadsOf(site.daemon->pid()));
            if (Clock::now() > begin + limit) return -1.0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return std::chrono::duration<double>(Clock::now() - begin).count();
    };
    // The loopback addresses have no names: the first contact of each pair
    // of nodes waits for the name server to answer or time out, and the
    // answer is remembered. That first delivery is not timed.
    if (deliver(site.submitStep(), std::chrono::seconds(300)) < 0) {
        state.SkipWithError("the first start order did not reach every node");
        return;
    }
    replies.clear();
    std::vector<double> deliveries;
    for (auto _ : state) {
        state.PauseTiming();
        std::string id = site.submitStep();
        state.ResumeTiming();
        double seconds = deliver(id, std::chrono::seconds(20));
        if (seconds < 0) {
            state.SkipWithError("a node did not get the order in time");
            return;
        }
        state.SetIterationTime(seconds);
        deliveries.push_back(seconds * 1000);
        state.PauseTiming();
        for (auto &node : nodes)
            if (node->count("order " + id) != 1) {
                state.SkipWithError("a node did not get the order once");
                return;
            }
        state.ResumeTiming();
    }
    std::sort(replies.begin(), replies.end());
    std::sort(deliveries.begin(), deliveries.end());
    state.counters["reply_ms_median"] = replies.empty() ? 0 : replies[replies.size() / 2];
    state.counters["delivery_ms_median"] =
        deliveries.empty() ? 0 : deliveries[deliveries.size() / 2];
    state.counters["delivery_ms_max"] = deliveries.empty() ? 0 : deliveries.back();
    state.counters["daemon_threads_peak"] = peakThreads;
}
}  // namespace

BENCHMARK(BM_JobStart)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeDelivery)
    ->Arg(16)
    ->Arg(64)
    ->Arg(200)
    ->Arg(256)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
