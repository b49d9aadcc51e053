// The network tables of a 64-host, 1,024-task step (16 tasks a host) at
// the top of its tree, against the real execution daemon on loopback with
// the other 63 nodes as stand-ins: the daemon builds its own table at the
// start order; the figure is the time from the first of its three table
// children's partial tables (212, each with its subtree's rows) until the
// complete table is loaded (its record holds all 1,024 rows). The goal is
// 50 ms. TARVEX_BENCH_ROUNDS steps (default 20), one after another.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/JobStartStandin.h"
#include "testing/NetworkTableStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kHosts = 64;
constexpr int kTasksPerHost = 16;
constexpr int kFanout = 2;

std::string host(int node) { return node == 0 ? "localhost" : "127.0.0." + std::to_string(node + 1); }

// The nodes of node's subtree in the start order's tree.
std::vector<int> subtree(int node) {
    std::vector<int> nodes;
    for (int j = 0; j < kHosts; ++j) {
        int up = j;
        while (up > node && up >= kFanout) up = up / kFanout - 1;
        if (up == node) nodes.push_back(j);
    }
    return nodes;
}

int lines(const std::string &path) {
    std::ifstream in(path);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>(), '\n'));
}

void BM_TablesOfA64HostStep(benchmark::State &state) {
    const char *rounds = std::getenv("TARVEX_BENCH_ROUNDS");
    const int steps = rounds && std::atoi(rounds) > 0 ? std::atoi(rounds) : 20;
    standin::StartdSite site("network-table-bench");
    standin::StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
    site.useStarter(STARTER_STANDIN);
    site.debugFlags = "D_ALWAYS";
    site.configure();
    std::string admin = "localhost: type = machine\n    alias = $(HOST)\n"
                        "    prestarted_starters = 0\n    max_starters = 64\n"
                        "    adapter_stanzas = sw0 agg0\n127.0.0.1: type = machine\n";
    for (int n = 1; n < kHosts; ++n) admin += host(n) + ": type = machine\n";
    admin += "sw0: type = adapter\n    adapter_type = switch\n    network_id = 5\n"
             "    switch_node_number = 1\n    adapter_windows = 65536\n"
             "agg0: type = adapter\n    adapter_type = aggregate\n    network_id = 5\n"
             "    member_adapters = sw0\n";
    site.write("Tarv_admin", admin);
    auto daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                             site.daemonEnv());
    if (!standin::waitForLines(site.log(), "Listening on stream port")) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    std::vector<double> ms;
    int job = 0;
    for (auto _ : state) {
        for (int round = 0; round < steps; ++round) {
            standin::StartOrder order;
            order.machine = ".";
            order.jobNumber = ++job;
            order.jobKey = job;
            std::vector<std::string> machines;
            for (int n = 0; n < kHosts; ++n) {
                std::vector<int> ids;
                for (int t = 0; t < kTasksPerHost; ++t) ids.push_back(n * kTasksPerHost + t);
                order.parallelTasks.emplace_back(host(n), ids);
                machines.push_back(host(n));
            }
            order.networks = {standin::StartOrder::Network()};
            const std::string id = standin::stepIdOf(order);
            site.writeScript(id, "state 4\nwait\n");
            standin::TreeOrder tree;
            tree.destinations = machines;
            if (standin::sendStartOrder(site.streamPort(), order, tree) != 1) {
                state.SkipWithError("the start order was refused");
                return;
            }
            std::vector<standin::NetworkTableShape> partials;
            for (int child : {1, 2, 3}) {
                standin::NetworkTableShape p;
                p.from = host(child);
                p.stepId = id;
                p.jobKey = job;
                for (int n : subtree(child))
                    for (int t = 0; t < kTasksPerHost; ++t)
                        p.rows.push_back({n * kTasksPerHost + t, t, 100 + n});
                partials.push_back(p);
            }
            // The step is known once a table is taken (it may still be in its start).
            const Clock::time_point begin = Clock::now();
            while (standin::sendNetworkTable(site.streamPort(), partials[0]) != 1) usleep(200);
            for (size_t i = 1; i < partials.size(); ++i)
                standin::sendNetworkTable(site.streamPort(), partials[i]);
            const std::string record = site.execute() + "/switch_tables/sw0." + id + ".3.0";
            while (lines(record) < kHosts * kTasksPerHost) usleep(200);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
    daemon->signal(SIGTERM);
    daemon->exitCode(120000);
}
BENCHMARK(BM_TablesOfA64HostStep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
