// Serial steps through real starters under the execution-daemon stand-in:
// each step runs /bin/true as the user "nobody" (no prolog or epilog), from
// the starter's start to its final status and exit. 8 and 32 starters run
// at once; the figures are steps per second and the time from a starter's
// start to the arrival of its step's final status (median and p99, in
// the counters median_ms and p99_ms).
//
// Run as root (the starter switches to the user). TARVEX_BENCH_STEPS sets
// the steps per run (default 400); TARVEX_BENCH_DIR the directory the site
// (with the execute directory and its status files) is made in (default
// /var/tmp).
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "testing/StartdStandin.h"

namespace {
using Clock = std::chrono::steady_clock;

int steps() {
    const char *n = std::getenv("TARVEX_BENCH_STEPS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 400;
}

void BM_SerialSteps(benchmark::State &state) {
    if (geteuid() != 0 || !getpwnam("nobody")) {
        state.SkipWithError("needs root and the user nobody");
        return;
    }
    const int parallel = static_cast<int>(state.range(0));
    const int total = steps();
    std::vector<double> latencies;
    int failed = 0;
    double seconds = 0;
    int number = 1;
    for (auto _ : state) {
        const char *base = std::getenv("TARVEX_BENCH_DIR");
        standin::StartdStandin site(TARV_STARTER, ZQCHECKPRIV, "starter-bench",
                                    base && *base ? base : "/var/tmp");
        if (!site.ready()) {
            state.SkipWithError("no site");
            return;
        }
        std::map<pid_t, std::pair<std::string, Clock::time_point>> running;
        std::map<std::string, Clock::time_point> started;
        int launched = 0, done = 0;
        auto begin = Clock::now();
        while (done < total) {
            while (launched < total && static_cast<int>(running.size()) < parallel) {
                standin::StarterStepShape s;
                s.user = "nobody";
                s.number = number++;
                s.output = "/dev/null";
                s.error = "/dev/null";
                s.executable = "/bin/true";
                std::string id = standin::starterStepId(s);
                site.offer(standin::buildStarterJob(s));
                auto at = Clock::now();
                pid_t pid = site.launchStarter({"-p", "211", "-s", id});
                if (pid <= 0) {
                    ++failed;
                    ++done;
                    ++launched;
                    continue;
                }
                running[pid] = {id, at};
                started[id] = at;
                ++launched;
            }
            int status = 0;
            pid_t pid = waitpid(-1, &status, 0);
            if (pid <= 0) break;
            auto it = running.find(pid);
            if (it == running.end()) continue;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            running.erase(it);
            ++done;
        }
        seconds += std::chrono::duration<double>(Clock::now() - begin).count();
        for (const standin::StatusReport &r : site.statuses()) {
            if (r.state != Status::STATUS_COMPLETED) continue;
            auto s = started.find(r.stepId);
            if (s == started.end()) continue;
            latencies.push_back(
                std::chrono::duration<double, std::milli>(r.at - s->second).count());
        }
    }
    std::sort(latencies.begin(), latencies.end());
    auto pick = [&](double q) {
        return latencies.empty() ? 0.0
                                 : latencies[std::min(latencies.size() - 1,
                                                      static_cast<size_t>(q * latencies.size()))];
    };
    state.counters["steps_per_s"] = seconds > 0 ? total * state.iterations() / seconds : 0;
    state.counters["median_ms"] = pick(0.5);
    state.counters["p99_ms"] = pick(0.99);
    state.counters["failed"] = failed;
}
BENCHMARK(BM_SerialSteps)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
