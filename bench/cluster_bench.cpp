// Jobs through the master's one-machine cluster: the master on a copy of
// the sample configuration starts the real job-queue daemon, execution
// daemon (with its starters) and resource manager, and the central
// manager's stand-in as the negotiator (every arriving step is started at
// once on this machine, max_starters = the cores). 8 submitters (the
// submit stand-in, as a useradd-made user) send 250 /bin/true jobs each.
// - jobs_per_s: 2,000 jobs from the first submission to the last
//   completion the central manager hears of.
// - <daemon>_cpu_ms_per_job: each daemon's CPU time (user and system) over
//   the run, per completed job; starters_cpu_ms_per_job is what the execution
//   daemon's reaped children (the starters, with the jobs and the
//   privilege checks they ran) used.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kSubmitters = 8;
constexpr int kJobsEach = 250;
constexpr int kJobs = kSubmitters * kJobsEach;
// A run that is not done by then reports what completed.
constexpr long kMostSeconds = 300;

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Clock ticks of a process: its own (user and system), and those of the
// children it reaped.
struct Ticks {
    long own = 0, children = 0;
};

Ticks ticksOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Ticks t;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return t;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    // After the name: state, then 10 fields before utime (field 14).
    for (int i = 0; i < 11; ++i) fields >> skip;
    long utime = 0, stime = 0, cutime = 0, cstime = 0;
    fields >> utime >> stime >> cutime >> cstime;
    t.own = utime + stime;
    t.children = cutime + cstime;
    return t;
}

// A user made for the run and removed afterwards.
struct JobUser {
    std::string name = "tvbench" + std::to_string(getpid());
    bool made = system(("/usr/sbin/useradd -M -N " + name).c_str()) == 0;
    ~JobUser() {
        if (made && system(("/usr/sbin/userdel " + name).c_str()) != 0) {
        }
    }
};

int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    return -1;
}

void JobsThroughTheCluster(benchmark::State &state) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    JobUser user;
    if (!user.made) {
        state.SkipWithError("useradd failed");
        return;
    }
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<standin::MasterClusterSite>(
            TARV_SAMPLE_CONFIG,
            std::map<std::string, std::string>{
                {"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD},
                {"Tarv_startd", TARV_STARTD}, {"Tarv_starter", TARV_STARTER},
                {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                {"zqcheckpriv", ZQCHECKPRIV}});
        if (!site->made() || !site->setMaxStarters(cores)) {
            state.SkipWithError("the site was not made");
            return;
        }
        waitChild(site->startMaster());
        const std::string log = site->log("MasterLog");
        const char *daemons[] = {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr",
                                 "Tarv_negotiator"};
        bool up = true;
        for (const char *d : daemons) up = up && waitFor(log, std::string(d) + " started, pid = ");
        up = up && waitFor(site->log("ScheddLog"), "Listening on stream port") &&
             waitFor(site->log("StartdLog"), "Listening on stream port") &&
             waitFor(site->log("NegotiatorLog"), "ready");
        const int master = up ? parentOf(site->pidOf("Tarv_schedd")) : -1;
        if (master <= 0) {
            state.SkipWithError("the cluster did not start");
            return;
        }
        std::vector<int> pids = {master};
        for (const char *d : daemons) pids.push_back(site->pidOf(d));
        std::vector<Ticks> before;
        for (int pid : pids) before.push_back(ticksOf(pid));

        const std::string events = site->log("NegotiatorLog");
        const auto begin = Clock::now();
        std::vector<std::thread> submitters;
        std::vector<int> statuses(kSubmitters, -1);
        for (int i = 0; i < kSubmitters; ++i)
            submitters.emplace_back([&, i] {
                site->submitAs(SUBMIT_STANDIN, user.name,
                               {"--program", "/bin/true", "--stdio", site->dir + "/stdio"},
                               {user.name, std::to_string(kJobsEach), "0", "0", "1"}, &statuses[i]);
            });
        for (std::thread &t : submitters) t.join();
        int done = 0;
        while ((done = countOf(events, "report 10 ")) < kJobs &&
               Clock::now() - begin < std::chrono::seconds(kMostSeconds))
            usleep(20000);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        state.SetIterationTime(seconds);

        std::vector<Ticks> after;
        for (int pid : pids) after.push_back(ticksOf(pid));
        const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        const char *names[] = {"master", "schedd", "startd", "resmgr", "negotiator"};
        for (size_t i = 0; i < pids.size(); ++i)
            state.counters[std::string(names[i]) + "_cpu_ms_per_job"] =
                (after[i].own - before[i].own) * msPerTick / std::max(done, 1);
        state.counters["starters_cpu_ms_per_job"] =
            (after[2].children - before[2].children) * msPerTick / std::max(done, 1);
        state.counters["jobs_per_s"] = done / seconds;
        state.counters["completed"] = done;
        int failedSubmitters = 0;
        for (int s : statuses) failedSubmitters += s != 0;
        state.counters["failed_submitters"] = failedSubmitters;
        kill(master, SIGTERM);
        waitChild(master);
        state.ResumeTiming();
    }
}
BENCHMARK(JobsThroughTheCluster)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
