// A step down a tree of real execution daemons: a multi-host site
// (testing/MultiHostSite.h) of N execution hosts, each with its own
// master, execution daemon and real starters, under the real job-queue
// daemon on host 1, machine authentication on, the default fan-out 2.
// Each iteration places one step on every execution host:
// - start: from the job-queue daemon's start order (its "JOB_START: Step
//   <id> on (N) servers" line) to the last execution daemon's receipt, and
//   to the job-queue daemon's record of every machine's RUNNING;
// - kill: from the job-queue daemon's receipt of a machine's
//   MpichTerminateStep (166) to the last execution daemon's receipt of the
//   kill, and to the job-queue daemon's record of every machine's REMOVED,
//   which comes up the tree as the children's reports (158);
// - the execution daemons' resident set size, idle and with the step
//   running (median and largest);
// and, apart, the resident set size of the four execution daemons of a
// three-level tree running 100 such steps at once.
// A line's time is when the bench first sees it (each log is followed
// every 0.2 ms), so each time is an upper bound.
//
// Options before the benchmark library's own: --hosts=N (execution hosts,
// default 64, at most 253).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/MultiHostSite.h"

namespace {
using Clock = std::chrono::steady_clock;
int executionHosts = 64;

// A log file read as it grows: each complete new line once.
class Follower {
  public:
    explicit Follower(std::string path) : path_(std::move(path)) {}
    ~Follower() {
        if (fd_ >= 0) close(fd_);
    }
    Follower(const Follower &) = delete;
    Follower &operator=(const Follower &) = delete;

    // Reads what was added since the last call; each new line to seen.
    void poll(const std::function<void(const std::string &)> &seen) {
        if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fd_, buffer, sizeof buffer)) > 0) {
            partial_.append(buffer, static_cast<size_t>(n));
            size_t start = 0, end;
            while ((end = partial_.find('\n', start)) != std::string::npos) {
                seen(partial_.substr(start, end - start));
                start = end + 1;
            }
            partial_.erase(0, start);
        }
    }

  private:
    std::string path_;
    int fd_ = -1;
    std::string partial_;
};

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long rssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

struct Rss {
    double medianKb = 0, maxKb = 0;
};

Rss rssOf(const std::vector<pid_t> &pids) {
    std::vector<long> kb;
    for (pid_t p : pids) kb.push_back(rssKb(p));
    std::sort(kb.begin(), kb.end());
    Rss r;
    if (!kb.empty()) {
        r.medianKb = static_cast<double>(kb[kb.size() / 2]);
        r.maxKb = static_cast<double>(kb.back());
    }
    return r;
}

standin::MultiHostShape shapeOf(int hosts, int maxStarters) {
    standin::MultiHostShape shape;
    shape.hosts = hosts;
    shape.maxStarters = maxStarters;
    shape.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                      {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                      {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                      {"zqcheckpriv", ZQCHECKPRIV}};
    // Only the lines the bench follows, besides each daemon's defaults.
    shape.overrides = {{"SCHEDD_DEBUG", "D_JOBFLOW"}, {"STARTD_DEBUG", "D_JOBFLOW D_HIERARCHICAL"}};
    return shape;
}

// The whole site, its logs followed.
struct Bench {
    std::unique_ptr<standin::MultiHostSite> site;
    std::string user, script, why;
    std::unique_ptr<Follower> schedd;
    std::vector<std::unique_ptr<Follower>> startds;  // [i]: host i + 2
    std::vector<pid_t> daemons;

    bool make(int machines, int maxStarters = 2) {
        TestUsers &users = TestUsers::get();
        if (!users.made) return fail(users.why);
        user = users.first;
        site = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, shapeOf(machines + 1, maxStarters));
        if (!site->made()) return fail(site->why());
        if (!site->startMasters()) return fail(site->why());
        schedd = std::make_unique<Follower>(site->log(1, "ScheddLog"));
        for (int h = 2; h <= machines + 1; ++h)
            startds.push_back(std::make_unique<Follower>(site->log(h, "StartdLog")));
        // Every daemon up: its listener, and the job-queue daemon ready.
        std::vector<bool> up(startds.size(), false);
        bool scheddUp = false;
        const bool ready = until(std::chrono::seconds(300), [&] {
            schedd->poll([&](const std::string &l) {
                scheddUp = scheddUp || l.find("Setting job key range to") != std::string::npos;
            });
            bool all = scheddUp;
            for (size_t i = 0; i < startds.size(); ++i) {
                startds[i]->poll([&](const std::string &l) {
                    up[i] = up[i] || l.find("Listening on stream port") != std::string::npos;
                });
                all = all && up[i];
            }
            return all;
        });
        if (!ready) return fail("the daemons did not come up");
        for (int h = 2; h <= machines + 1; ++h) daemons.push_back(site->processOn(h, "Tarv_startd"));
        script = site->dir + "/job.sh";
        std::ofstream(script) << "#!/bin/sh\nexec sleep 600\n";
        return chmod(script.c_str(), 0755) == 0 || fail("the task's script");
    }
    bool fail(const std::string &text) {
        why = text;
        return false;
    }
    static bool until(std::chrono::seconds limit, const std::function<bool()> &done) {
        const auto end = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Submits the step on every execution host; its id.
    std::string submit() {
        std::vector<std::string> machines;
        for (size_t i = 0; i < startds.size(); ++i)
            machines.push_back(site->hostName(static_cast<int>(i) + 2));
        site->placeNextJob(machines);
        int status = -1;
        std::vector<std::string> lines = site->submitAs(
            SUBMIT_STANDIN, user, {"--program", script, "--stdio", site->dir + "/stdio"},
            {user, "1", "0", "0", "1"}, &status);
        std::string word, job;
        if (status != 0 || lines.size() != 1 || !(std::istringstream(lines[0]) >> word >> job))
            return std::string();
        return job;
    }

    // From the job-queue daemon's line begin (logged after drain()) to
    // the last execution daemon's line delivered and to the last machine's
    // status applied at the job-queue daemon. False when a time limit
    // passed.
    struct Times {
        double deliveredMs = -1, appliedMs = -1;
    };
    bool timeRound(const std::function<bool()> &start, const std::string &begin,
                   const std::string &delivered, const std::string &applied, Times &t) {
        const size_t n = startds.size();
        std::vector<bool> got(n, false);
        std::map<std::string, bool> statusOf;
        size_t gotCount = 0;
        Clock::time_point began;
        bool begun = false;
        if (!start()) return false;
        return until(std::chrono::seconds(120), [&] {
            schedd->poll([&](const std::string &l) {
                if (!begun && l.find(begin) != std::string::npos) {
                    begun = true;
                    began = Clock::now();
                }
                const size_t at = l.find(applied);
                if (at != std::string::npos) {
                    const size_t end = l.find('.', at + applied.size());
                    statusOf[l.substr(at + applied.size(), end - at - applied.size())] = true;
                }
            });
            for (size_t i = 0; i < n; ++i)
                startds[i]->poll([&](const std::string &l) {
                    if (!got[i] && l.find(delivered) != std::string::npos) {
                        got[i] = true;
                        ++gotCount;
                    }
                });
            if (begun && gotCount == n && t.deliveredMs < 0) t.deliveredMs = msSince(began);
            if (begun && statusOf.size() == n && t.appliedMs < 0) t.appliedMs = msSince(began);
            return t.deliveredMs >= 0 && t.appliedMs >= 0;
        });
    }
    // Skips what the logs hold so far.
    void drain() {
        schedd->poll([](const std::string &) {});
        for (auto &f : startds) f->poll([](const std::string &) {});
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double largest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

void BM_RealTree(benchmark::State &state) {
    Bench b;
    if (!b.make(executionHosts)) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    const Rss idle = rssOf(b.daemons);
    Rss running;
    std::vector<double> startDelivered, startApplied, killDelivered, killApplied;
    int round = 0;
    for (auto _ : state) {
        b.drain();
        const std::string job = b.submit();
        if (job.empty()) {
            state.SkipWithError("the job was not accepted");
            return;
        }
        const std::string id = job + ".0";
        Bench::Times start, kill;
        // The start order was sent once the job-queue daemon logs it.
        if (!b.timeRound([] { return true; }, "JOB_START: Step " + id + " on (",
                         "JOB_START: Step " + id + " (dispatched at ",
                         "Step " + id + " receiving status RUNNING from Startd on machine ",
                         start)) {
            state.SkipWithError("the start did not reach every machine");
            return;
        }
        running = rssOf(b.daemons);
        const std::string why = "the bench ends round " + std::to_string(++round);
        b.drain();
        if (!b.timeRound(
                [&] {
                    return b.site->runOn(3, {STEP_NOTICE, "host1", id, why}) == 0;
                },
                "Received MPICH terminate message " + why,
                "H_KILL: received transaction from schedd for step " + id + ".",
                "Step " + id + " receiving status REMOVED from Startd on machine ", kill)) {
            state.SkipWithError("the kill did not reach every machine");
            return;
        }
        // The step is gone before the next one.
        bool deleted = false;
        Bench::until(std::chrono::seconds(60), [&] {
            b.schedd->poll([&](const std::string &l) {
                deleted = deleted ||
                          l.find("Job " + job + ", jobRef count decremented to 0.") !=
                              std::string::npos;
            });
            return deleted;
        });
        state.SetIterationTime(start.deliveredMs / 1000);
        startDelivered.push_back(start.deliveredMs);
        startApplied.push_back(start.appliedMs);
        killDelivered.push_back(kill.deliveredMs);
        killApplied.push_back(kill.appliedMs);
    }
    state.counters["start_delivered_ms_median"] = median(startDelivered);
    state.counters["start_delivered_ms_max"] = largest(startDelivered);
    state.counters["start_applied_ms_median"] = median(startApplied);
    state.counters["kill_delivered_ms_median"] = median(killDelivered);
    state.counters["kill_delivered_ms_max"] = largest(killDelivered);
    state.counters["kill_applied_ms_median"] = median(killApplied);
    state.counters["kill_applied_ms_max"] = largest(killApplied);
    state.counters["startd_rss_idle_kb_median"] = idle.medianKb;
    state.counters["startd_rss_idle_kb_max"] = idle.maxKb;
    state.counters["startd_rss_running_kb_median"] = running.medianKb;
    state.counters["startd_rss_running_kb_max"] = running.maxKb;
}
// 100 steps, each on the four execution hosts (a tree of three levels),
// running at once: the daemons' resident set size then, beside idle.
void BM_DaemonWith100Steps(benchmark::State &state) {
    constexpr int kSteps = 100;
    Bench b;
    if (!b.make(4, kSteps)) {
        state.SkipWithError(b.why.c_str());
        return;
    }
    const Rss idle = rssOf(b.daemons);
    Rss running;
    for (auto _ : state) {
        std::vector<int> started(b.startds.size(), 0);
        b.drain();
        for (int i = 0; i < kSteps; ++i)
            if (b.submit().empty()) {
                state.SkipWithError("a job was not accepted");
                return;
            }
        // Every step's start order taken on every host.
        const bool all = Bench::until(std::chrono::seconds(300), [&] {
            bool done = true;
            for (size_t i = 0; i < b.startds.size(); ++i) {
                b.startds[i]->poll([&](const std::string &l) {
                    if (l.find("JOB_START: Step ") != std::string::npos &&
                        l.find(": Starting. Starter process id") != std::string::npos)
                        ++started[i];
                });
                done = done && started[i] >= kSteps;
            }
            return done;
        });
        if (!all) {
            state.SkipWithError("not every step started on every host");
            return;
        }
        running = rssOf(b.daemons);
        state.SetIterationTime(1);
    }
    state.counters["startd_rss_idle_kb_median"] = idle.medianKb;
    state.counters["startd_rss_100_steps_kb_median"] = running.medianKb;
    state.counters["startd_rss_100_steps_kb_max"] = running.maxKb;
}
}  // namespace

BENCHMARK(BM_RealTree)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonWith100Steps)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--hosts=", 8) == 0)
            executionHosts = std::clamp(std::atoi(argv[i] + 8), 1, 253);
        else
            rest.push_back(argv[i]);
    }
    int count = static_cast<int>(rest.size());
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Made on first use; no test run removes them here.
    TestUsers &users = TestUsers::get();
    if (users.made) users.remove();
    return 0;
}
