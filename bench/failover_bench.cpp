// The central-manager and resource-manager roles taken over on a three-host
// site (both list host1 then host2, a heartbeat every second, a time-out
// of one heartbeat): from the moment host1 is cut off (its link down) to
// the alternate's role daemons running on host2, and from the heal to
// host2's daemons gone again. Median and largest of the iterations.
// Target: a takeover within 2 x the heartbeat interval + 1 s (3 s here).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/MultiHostSite.h"

namespace {
using Clock = std::chrono::steady_clock;

standin::MultiHostShape shape() {
    standin::MultiHostShape s;
    s.programs = {{"Tarv_master", TARV_MASTER},       {"Tarv_schedd", TARV_SCHEDD},
                  {"Tarv_startd", TARV_STARTD},       {"Tarv_starter", TARV_STARTER},
                  {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                  {"zqcheckpriv", ZQCHECKPRIV}};
    s.overrides = {{"CENTRAL_MANAGER_LIST", "host1 host2"},
                   {"RESOURCE_MGR_LIST", "host1 host2"},
                   {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"},
                   {"CENTRAL_MANAGER_TIMEOUT", "1"}};
    return s;
}

// Milliseconds until both role daemons run on host2 (running) or are
// gone from it; -1 after 30 s.
double until(const standin::MultiHostSite &site, bool running, Clock::time_point from) {
    for (;;) {
        const bool cm = site.processOn(2, "Tarv_negotiator") > 0;
        const bool rm = site.processOn(2, "Tarv_resource_m") > 0;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - from).count();
        if (cm == running && rm == running) return ms;
        if (ms > 30000) return -1;
        usleep(2000);
    }
}

void report(benchmark::State &state, const char *name, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters[std::string(name) + "_median_ms"] = ms[ms.size() / 2];
    state.counters[std::string(name) + "_max_ms"] = ms.back();
}

void TakeoverAndBack(benchmark::State &state) {
    auto site = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, shape());
    if (!site->made() || !site->startMasters()) {
        state.SkipWithError("the site did not start");
        return;
    }
    auto link = [&](const char *up) {
        return site->hostNamespace(1).run({"/usr/sbin/ip", "link", "set", "eth0", up}) == 0;
    };
    // The primary's daemons up and heard by host2 before the first cut.
    sleep(3);
    std::vector<double> takeover, back;
    for (auto _ : state) {
        const auto cut = Clock::now();
        if (!link("down")) break;
        const double took = until(*site, true, cut);
        const auto healed = Clock::now();
        if (!link("up")) break;
        const double returned = until(*site, false, healed);
        if (took < 0 || returned < 0) {
            state.SkipWithError("a role did not move");
            break;
        }
        takeover.push_back(took);
        back.push_back(returned);
        state.SetIterationTime(took / 1000);
        // Heard again for a while before the next cut.
        sleep(2);
    }
    report(state, "takeover", takeover);
    report(state, "back", back);
}

BENCHMARK(TakeoverAndBack)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
