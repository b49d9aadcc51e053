// The execution daemon's orders to running steps, through the real daemon
// and real starters running a test user's processes:
// - VacateAll: 200 running steps (one sleep each) vacated at once (the
//   master's flush, which vacates every step as the orphan check's
//   vacate-all does), timed from the order until every starter and every
//   step process is gone.
// - Suspend: a step of 100 processes preempted by its job-queue daemon
//   (the starter stops them with signals; no process tracking), timed from
//   the order until all 100 are stopped.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/ProcTree.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using Clock = std::chrono::steady_clock;
// Limit in milliseconds for a single wait, not for a whole benchmark.
constexpr long kWaitMs = 120000;

// Polls done() about once a millisecond, so a time measured through it is only that fine. The
// limit counts sleeps, not clock time: a slow done() stretches the wait beyond ms. The check after
// the last sleep decides the result, and with ms = 0 it is the only one.
template <class F>
bool waitUntil(F done, long ms = kWaitMs) {
    for (long waited = 0; waited < ms; ++waited) {
        if (done()) return true;
        usleep(1000);
    }
    return done();
}

// A daemon with real starters for the test user, room for starters steps.
class Site {
  public:
    // Every early return leaves ready false, and the benchmarks test ready before they use the
    // site. The sink and the configuration files are in place before the daemon is started.
    explicit Site(int starters) {
        TestUsers &users = TestUsers::get();
        if (!users.made || !site.ready()) return;
        user = users.first;
        pw = getpwnam(user.c_str());
        const std::string bin = site.dir() + "/bin";
        mkdir(bin.c_str(), 0755);
        symlink(TARV_STARTER, (bin + "/Tarv_starter").c_str());
        symlink(ZQCHECKPRIV, (bin + "/zqcheckpriv").c_str());
        mkdir(home().c_str(), 0755);
        if (!pw || chown(home().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
        // The test user needs search permission here to reach its home below. The execute
        // directory is open to every user for writing, with the sticky bit keeping users from
        // removing each other's files.
        chmod(site.dir().c_str(), 0755);
        chmod(site.execute().c_str(), 01777);
        site.useStarter(bin + "/Tarv_starter");
        site.debugFlags = "0x1";
        sink = std::make_unique<standin::StatusSink>(site.scheddPort(), events());
        site.configure("STARTER_DEBUG = D_ALWAYS\n");
        const std::string n = std::to_string(starters);
        site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                     "    max_starters = " + n + "\n    class = small(" + n +
                                     ")\nlocalhost: type = machine\n127.0.0.1: type = machine\n");
        daemon = site.start(TARV_STARTD);
        ready = standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs);
    }
    // Sends the signal without waiting for the exit. The pointer is null when the constructor
    // returned early. Members are then destroyed in reverse order, so the daemon's handle and the
    // sink go before the site they were made from.
    ~Site() {
        if (daemon) daemon->signal(SIGTERM);
    }

    std::string home() const { return site.dir() + "/home"; }
    std::string events() const { return site.dir() + "/schedd-events"; }

    // A running step of the user's script; its id, or empty.
    std::string startScript(int job, const std::string &lines) {
        const std::string script = home() + "/step" + std::to_string(job) + ".sh";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before its mode and owner change and before it is ordered to run.
        std::ofstream(script) << "#!/bin/sh\n" << lines;
        chmod(script.c_str(), 0755);
        if (chown(script.c_str(), pw->pw_uid, pw->pw_gid) != 0) return "";
        standin::StartOrder order;
        order.jobNumber = job;
        order.machine = host;
        order.user = user;
        order.iwd = home();
        order.executable = script;
        order.checkpointable = true;
        if (standin::sendJobStart(site.streamPort(), order) != 1) return "";
        return standin::stepIdOf(order);
    }
    // Reads the step's status file afresh on each poll until item 6 holds a pid above 1. If no
    // value could be read in time, the result is 0.
    int starterOf(const std::string &id) const {
        int pid = 0;
        waitUntil([&] {
            StatusFile file(string(site.execute().c_str()), string(id.c_str()));
            return file.restoreInt(6, pid) == 0 && pid > 1;
        });
        return pid;
    }
    // The master's daemon-wide order on the daemon's Unix socket.
    bool control(int number) {
        // True means the order was written to the socket, not that it was carried out; callers
        // watch the processes for that.
        int error = 0;
        auto c = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
        if (!c) return false;
        c->encode();
        return Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_MASTER, ZQ_ROUTE_STARTD, number),
                                       210) &&
               c->endofrecord(1);
    }

    // Declared first because the other members are built from it and must be gone before it is.
    standin::StartdSite site{"startd-vacate-bench"};
    std::string host = Socket::localHostName().c_str();
    std::string user;
    passwd *pw = nullptr;
    std::unique_ptr<standin::StatusSink> sink;
    std::unique_ptr<standin::SiteProgram> daemon;
    bool ready = false;
};

void killAll(const std::vector<int> &pids) {
    for (int pid : pids)
        if (standin::running(pid)) ::kill(pid, SIGKILL);
}

// Each iteration builds its own site, since the order ends every step. Only the time given to
// SetIterationTime counts, which leaves the start of the daemon and the steps out of the figure.
void BM_VacateAll(benchmark::State &state) {
    const int steps = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Site s(steps);
        if (!s.ready) {
            state.SkipWithError("no daemon or no test user");
            return;
        }
        std::vector<std::string> ids;
        // All steps are ordered before any is waited for, so they start side by side. exec
        // replaces the shell, leaving one sleep per step instead of a shell with a child.
        for (int i = 1; i <= steps; ++i) ids.push_back(s.startScript(i, "exec sleep 300\n"));
        std::vector<int> pids;
        for (const std::string &id : ids) {
            if (id.empty() || !standin::waitForLines(s.events(), "63 " + id + " RUNNING", 1, kWaitMs)) {
                state.SkipWithError("a step did not run");
                return;
            }
            // The pids are collected before the order: once the starter is gone, its tree can no
            // longer be walked to find them.
            const int starter = s.starterOf(id);
            pids.push_back(starter);
            waitUntil([&] { return !standin::treeOf(starter).empty(); });
            for (int pid : standin::treeOf(starter)) pids.push_back(pid);
        }
        const auto begin = Clock::now();
        if (!s.control(47)) state.SkipWithError("the flush was not sent");
        const bool gone = waitUntil([&] {
            for (int pid : pids)
                if (standin::running(pid)) return false;
            return true;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        if (!gone) state.SkipWithError("a process of a step outlived the vacate");
        // Does nothing after a full vacate; otherwise it removes the survivors, which could sleep
        // for up to 300 seconds.
        killAll(pids);
    }
}
BENCHMARK(BM_VacateAll)->Arg(200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One step serves all rounds: each stops it, takes the time, and resumes it untimed.
void BM_Suspend(benchmark::State &state) {
    const int processes = static_cast<int>(state.range(0));
    Site s(1);
    if (!s.ready) {
        state.SkipWithError("no daemon or no test user");
        return;
    }
    std::string lines;
    // With 100 processes this gives "sleep 300 &" to "sleep 399 &". The final wait keeps the
    // shell, and so the step, alive while they sleep.
    for (int i = 0; i < processes; ++i) lines += "sleep " + std::to_string(300 + i) + " &\n";
    const std::string id = s.startScript(1, lines + "wait\n");
    if (id.empty() || !standin::waitForLines(s.events(), "63 " + id + " RUNNING", 1, kWaitMs)) {
        state.SkipWithError("the step did not run");
        return;
    }
    const int starter = s.starterOf(id);
    std::vector<int> sleeps;
    waitUntil([&] {
        // Each poll starts from an empty list, or processes found earlier would be counted twice.
        // Matching the command leaves out the shell.
        sleeps.clear();
        for (int pid : standin::treeOf(starter))
            if (standin::commandOf(pid) == "sleep") sleeps.push_back(pid);
        return static_cast<int>(sleeps.size()) == processes;
    });
    int round = 0;
    for (auto _ : state) {
        ++round;
        standin::StepOrder preempt;
        preempt.code = 95;
        preempt.stepId = id;
        const auto begin = Clock::now();
        if (standin::sendStepOrder(s.site.streamPort(), preempt) != 0)
            state.SkipWithError("the preempt was refused");
        const bool stopped = waitUntil([&] {
            // 'T' is the state of a process stopped by a signal; one process in another state
            // keeps the wait going.
            for (int pid : sleeps)
                if (standin::stateOf(pid) != 'T') return false;
            return true;
        });
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
        if (!stopped) state.SkipWithError("a process was not stopped");
        // Untimed: running again before the next round.
        standin::StepOrder resume = preempt;
        resume.code = 96;
        standin::sendStepOrder(s.site.streamPort(), resume);
        // The events file keeps the line from the step's start, so round 1 waits for 2 lines and
        // round 5 for 6.
        standin::waitForLines(s.events(), "63 " + id + " RUNNING", round + 1, kWaitMs);
        // A process still stopped here would already meet the next round's condition and shorten
        // its time.
        waitUntil([&] {
            for (int pid : sleeps)
                if (standin::stateOf(pid) == 'T') return false;
            return true;
        });
    }
    killAll(sleeps);
    killAll({starter});
}
BENCHMARK(BM_Suspend)->Arg(100)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
