// Control (71) to 100 masters on this machine, as an administrators'
// command sends it to every machine it addresses: each master runs with
// -n (no daemons) on its own configuration, ports and local socket, and
// answers an order that carries nothing out (code 0). One fan-out is from
// the first request to the last answer.
// - Sequential: one connection after the other.
// - Parallel: 16 senders sharing the 100 masters.
// Target: a fan-out to 100 masters within 1 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MasterControlClient.h"
#include "testing/ReservedPort.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kMasters = 100;
constexpr int kSenders = 16;

// One master's directory, ports and process.
struct OneMaster {
    explicit OneMaster(const std::string &root, int index) {
        dir = root + "/m" + std::to_string(index);
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0777);
        chmod((dir + "/comm").c_str(), 0777);
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = " << dir << "/Tarv_config\n";
        // No daemon is wanted here and no manager role is held.
        std::ofstream(dir + "/Tarv_admin")
            << "localhost: type = machine\n    alias = $(HOST)\n    schedd_runs_here = false\n"
               "    startd_runs_here = false\n127.0.0.2: type = machine\n";
        std::ofstream(dir + "/Tarv_config")
            << "ADMIN_FILE = " << dir << "/Tarv_admin\nMASTER = " << TARV_MASTER
            << "\nMASTER_LOG = " << dir << "/MasterLog\nTARV_ADMIN = root\nCOMM = " << dir
            << "/comm\nMACHINE_AUTHENTICATION_OFF = true\nRESOURCE_MGR_LIST = 127.0.0.2\n"
            << "CENTRAL_MANAGER_LIST = 127.0.0.2\nERROR_LOG = " << dir << "/errors\n";
        for (const char *daemon : {"SCHEDD", "STARTD", "STARTER", "RESOURCE_MGR", "NEGOTIATOR"})
            std::ofstream(dir + "/Tarv_config", std::ios::app)
                << daemon << " = /bin/true\n" << daemon << "_LOG = " << dir << "/" << daemon << ".log\n";
        std::ofstream(dir + "/Tarv_config", std::ios::app)
            << "MASTER_STREAM_PORT = " << stream.port() << "\nMASTER_DGRAM_PORT = " << dgram.port()
            << "\n";
        pid = fork();
        if (pid == 0) {
            // A bench that dies takes its masters with it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string config = "TARV_CONFIG=" + dir + "/Tarv.cfg";
            char *const argv[] = {const_cast<char *>("Tarv_master"), const_cast<char *>("-f"),
                                  const_cast<char *>("-n"), nullptr};
            char *const envp[] = {const_cast<char *>(config.c_str()),
                                  const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            execve(TARV_MASTER, argv, envp);
            _exit(127);
        }
    }
    ~OneMaster() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string socket() const { return dir + "/comm/.master_sun"; }

    std::string dir;
    standin::ReservedPort stream, dgram;
    pid_t pid = -1;
};

struct Site {
    Site() {
        char pattern[] = "/tmp/control-fanout-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir = pattern;
        chmod(dir.c_str(), 0755);
        for (int i = 0; i < kMasters; ++i) masters.push_back(std::make_unique<OneMaster>(dir, i));
        // Each master answers once it serves its local socket.
        standin::ControlOrder probe;
        for (const auto &m : masters)
            for (int tries = 0; tries < 500; ++tries) {
                if (standin::controlByUnix(m->socket(), probe) == 0) break;
                usleep(10000);
            }
        ready = true;
        for (const auto &m : masters) ready = ready && standin::controlByUnix(m->socket(), probe) == 0;
    }
    ~Site() {
        masters.clear();
        if (!dir.empty()) (void)!system(("rm -rf '" + dir + "'").c_str());
    }
    std::string dir;
    std::vector<std::unique_ptr<OneMaster>> masters;
    bool ready = false;
};

Site &site() {
    // Ended at exit: the masters with it.
    static Site s;
    return s;
}

// One fan-out with senders threads; the answers that were 0.
int fanOut(Site &s, int senders) {
    std::atomic<int> next{0}, accepted{0};
    standin::ControlOrder order;
    auto work = [&] {
        for (int i = next++; i < kMasters; i = next++)
            if (standin::controlByUnix(s.masters[i]->socket(), order) == 0) ++accepted;
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < senders; ++t) threads.emplace_back(work);
    work();
    for (std::thread &t : threads) t.join();
    return accepted.load();
}

void run(benchmark::State &state, int senders) {
    Site &s = site();
    if (!s.ready) {
        state.SkipWithError("the masters did not all answer");
        return;
    }
    double worst = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int accepted = fanOut(s, senders);
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        if (accepted != kMasters) state.SkipWithError("a master did not accept the order");
        worst = std::max(worst, took);
        state.SetIterationTime(took);
    }
    state.counters["masters"] = kMasters;
    state.counters["worst_ms"] = worst * 1000;
}

void Sequential(benchmark::State &state) { run(state, 1); }
void Parallel(benchmark::State &state) { run(state, kSenders); }

BENCHMARK(Sequential)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(Parallel)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
