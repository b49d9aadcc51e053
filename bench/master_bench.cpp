// The master with the real daemons on a copy of the sample configuration
// (the daemon stand-in as the central manager's program):
// - RestartAfterKill: from the SIGKILL of the job-queue daemon to the
//   master's start of the new process (its "started, pid" line); the
//   median and the largest of the iterations.
// - ShutdownIdle: from SIGTERM to the master's exit, every daemon idle.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"

namespace {
using Clock = std::chrono::steady_clock;

standin::MasterClusterSite *makeSite() {
    return new standin::MasterClusterSite(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", DAEMON_STANDIN}},
        {{"RESTARTS_PER_HOUR", "120"}});
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Starts the master and waits until its daemons run; the master's pid.
int startCluster(const standin::MasterClusterSite &site) {
    pid_t caller = site.startMaster();
    waitChild(caller);
    const std::string log = site.log("MasterLog");
    for (const char *d : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        if (!waitFor(log, std::string(d) + " started, pid = ")) return -1;
    if (!waitFor(site.log("StartdLog"), "Listening on stream port")) return -1;
    // The negotiator stand-in's parent is the master.
    for (const std::string &line : linesOf(site.dir + "/events")) {
        size_t at = line.find(" ppid ");
        if (at != std::string::npos) return std::atoi(line.c_str() + at + 6);
    }
    return -1;
}

void report(benchmark::State &state, std::vector<double> &ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["max_ms"] = ms.back();
}

void RestartAfterKill(benchmark::State &state) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::unique_ptr<standin::MasterClusterSite> site(makeSite());
    int master = site->made() ? startCluster(*site) : -1;
    if (master <= 0) {
        state.SkipWithError("the cluster did not start");
        return;
    }
    const std::string log = site->log("MasterLog");
    const std::string mark = "Tarv_schedd started, pid = ";
    std::vector<double> ms;
    int starts = countOf(log, mark);
    for (auto _ : state) {
        const int pid = site->pidOf("Tarv_schedd");
        const auto begin = Clock::now();
        kill(pid, SIGKILL);
        while (countOf(log, mark) <= starts) usleep(100);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        ++starts;
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
    }
    report(state, ms);
    kill(master, SIGTERM);
    waitChild(master);
}
BENCHMARK(RestartAfterKill)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void ShutdownIdle(benchmark::State &state) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<standin::MasterClusterSite> site(makeSite());
        int master = site->made() ? startCluster(*site) : -1;
        if (master <= 0) {
            state.SkipWithError("the cluster did not start");
            return;
        }
        const auto begin = Clock::now();
        kill(master, SIGTERM);
        waitChild(master);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
        state.ResumeTiming();
    }
    report(state, ms);
}
BENCHMARK(ShutdownIdle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
