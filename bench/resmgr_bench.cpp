// The resource manager:
// - KeysFileLoad: start-up's load of a keys file holding all 32,767 sets.
// - MachineRecordMemory: heap bytes per machine record at 10,000 machines
//   (the records as the daemon makes them, registered by name).
// - StartdInfoApplied: StartdInfo reports applied per second by the real
//   daemon, 1,000 machines reporting from 16 sender threads; a report
//   counts once the machine's StartdShutdown, which waits for the reports
//   before it, has been followed by an answered spool check.
// - ScheddReset: answers per second from the real daemon for names asked
//   the first time (each a sync and a rename) and for known names.
//
// TARVEX_BENCH_DIR names the directory the sites are made in (default
// /var/tmp).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/JobKeySetManager.h"
#include "resmgr/ResMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/process/Process.h"
#include "runtime/sync/Semaphore.h"
#include "testing/ManagerStandin.h"
#include "testing/ReportClient.h"
#include "testing/ReservedPort.h"

namespace {
constexpr int kMachines = 1000;
constexpr int kSenders = 16;
constexpr int kReportsPerMachine = 20;

std::string benchBase() {
    const char *base = std::getenv("TARVEX_BENCH_DIR");
    return base && *base ? base : "/var/tmp";
}

std::string scratch(const char *tag) {
    std::string pattern = benchBase() + "/tarvex-" + tag + "-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The loopback address of machine i (127.0.1.0 and up).
std::string addressOf(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

// The heap in use: what the records hold, without the allocator's slack.
long heapBytes() { return static_cast<long>(mallinfo2().uordblks); }

class QuietLog {
  public:
    QuietLog() {
        struct Sink : Printer {
            void write(const char *, int) override {}
        };
        Printer::setDefPrinter(new Sink);
    }
    ~QuietLog() { Printer::setDefPrinter(nullptr); }
};

void KeysFileLoad(benchmark::State &state) {
    QuietLog quiet;
    std::string dir = scratch("keys-bench");
    {
        JobKeySetManager writer;
        writer.setSpoolDirectory(string(dir.c_str()));
        writer.loadJobKeySets();
        // The file of every set, written once through the store itself.
        ContextList<JobKeySet> all;
        all.ownsElements = 0;
        UiList<JobKeySet>::cursor_t c = nullptr;
        for (int i = 1; i <= JobKeySetManager::kSetCount; ++i)
            all.insert_last(new JobKeySet(string(("node" + std::to_string(i) + ".cluster.example").c_str()),
                                          i << 16), c);
        writer.replaceJobKeySets(all);
        unlink((dir + "/keys").c_str());
        writer.getJobKeySet(string("node1.cluster.example"));  // known: no write
        writer.loadJobKeySets();  // recreates the removed file with every set
    }
    for (auto _ : state) {
        JobKeySetManager m;
        m.setSpoolDirectory(string(dir.c_str()));
        m.loadJobKeySets();
        if (m.count() != JobKeySetManager::kSetCount) state.SkipWithError("sets missing");
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(KeysFileLoad)->Unit(benchmark::kMillisecond);

// First-time sets per second from 16 threads on the store alone: the
// writes of sets asked for at the same time are shared.
void KeySetsFirstTime(benchmark::State &state) {
    QuietLog quiet;
    std::string dir = scratch("keys-first");
    long made = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(dir + "/keys");
        JobKeySetManager m;
        m.setSpoolDirectory(string(dir.c_str()));
        m.loadJobKeySets();
        state.ResumeTiming();
        std::vector<std::thread> threads;
        for (int t = 0; t < kSenders; ++t)
            threads.emplace_back([&m, t] {
                for (int i = t; i < kMachines; i += kSenders) {
                    SemaphoreWriteGuard hold(m.lock());
                    m.getJobKeySet(string(addressOf(i).c_str()));
                }
            });
        for (std::thread &th : threads) th.join();
        made += kMachines;
    }
    state.counters["sets_per_s"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(KeySetsFirstTime)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void MachineRecordMemory(benchmark::State &state) {
    QuietLog quiet;
    Machine::_allocFcn = [] { return static_cast<ZqMachine *>(new ResMgrMachine); };
    constexpr int kRecords = 10000;
    for (auto _ : state) {
        long before = heapBytes();
        for (int i = 0; i < kRecords; ++i) Machine::add_machine(string(("rss-" + std::to_string(i)).c_str()));
        long after = heapBytes();
        state.counters["bytes_per_machine"] =
            static_cast<double>(after - before) / static_cast<double>(kRecords);
        for (int i = 0; i < kRecords; ++i) Machine::remove_machine(string(("rss-" + std::to_string(i)).c_str()));
    }
    Machine::_allocFcn = nullptr;
}
BENCHMARK(MachineRecordMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// A daemon on a site of kMachines machines; their job-queue daemons are one
// listener that takes every registration list.
class Site {
  public:
    Site() : dir(scratch("resmgr-bench")) {
        mkdir((dir + "/spool").c_str(), 0700);
        std::ofstream(dir + "/Tarv.cfg") << "TarvConfig = Tarv_config\n";
        std::ofstream admin(dir + "/Tarv_admin");
        admin << "localhost: type = machine\n    alias = $(HOST)\n";
        for (int i = 0; i < kMachines; ++i) admin << addressOf(i) << ": type = machine\n";
        admin.close();
        std::ofstream(dir + "/Tarv_config")
            << "SPOOL = " << dir << "/spool\nRESOURCE_MGR_LOG = " << dir << "/ResLog\n"
            << "ADMIN_FILE = " << dir << "/Tarv_admin\nMAX_RESOURCE_MGR_LOG = 1gb\n"
            << "RESOURCE_MGR_PORT = " << ports_[0].port() << "\n"
            << "SCHEDD_STREAM_PORT = " << ports_[1].port() << "\n"
            << "MASTER_STREAM_PORT = " << ports_[2].port() << "\n"
            << "RESOURCE_MGR_LIST = localhost\nMACHINE_AUTHENTICATION_OFF = true\n";
        schedds_ = std::make_unique<standin::BackgroundListener>(
            "0.0.0.0", standin::Listener{"schedd", ports_[1].port(), nullptr}, "/dev/null");
        std::vector<string> env = {("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(), "PATH=/usr/bin:/bin"};
        process_.spawnve(&exited_, TARV_RESOURCE_MGR, {"Tarv_resource_mgr", "-f"}, env);
        for (int i = 0; i < 3000 && !standin::ReportClient("127.0.0.1", "127.0.0.1", port()).connected(); ++i)
            usleep(10000);
    }
    ~Site() {
        process_.kill(SIGKILL);
        process_.waitForExit(20000);
        std::filesystem::remove_all(dir);
    }
    int port() const { return ports_[0].port(); }

    std::string dir;

  private:
    standin::ReservedPort ports_[3];
    std::unique_ptr<standin::BackgroundListener> schedds_;
    Process process_;
    Event exited_;
};

// Runs fn(machine index, client) for every machine, spread over kSenders
// threads, each keeping one connection per machine it serves.
template <class F>
void overSenders(std::vector<std::unique_ptr<standin::ReportClient>> &clients, F fn) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < kMachines; i += kSenders) fn(i, *clients[i]);
        });
    for (std::thread &th : threads) th.join();
}

std::vector<std::unique_ptr<standin::ReportClient>> clientsOf(const Site &site) {
    std::vector<std::unique_ptr<standin::ReportClient>> clients;
    for (int i = 0; i < kMachines; ++i)
        clients.push_back(std::make_unique<standin::ReportClient>(addressOf(i), "127.0.0.1", site.port()));
    // Each connection answered once before the timing starts: the daemon
    // has accepted it and named its peer (a reverse look-up that may wait
    // for the resolver), all of them at once.
    for (auto &c : clients)
        c->send(156, [](ConnectionStream &s) {
            string texts[] = {string("j"), string("a"), string("b")};
            for (string &t : texts)
                if (!s.route(t)) return false;
            return true;
        });
    for (auto &c : clients) c->replyInt();
    return clients;
}

void StartdInfoApplied(benchmark::State &state) {
    Site site;
    auto clients = clientsOf(site);
    long applied = 0;
    for (auto _ : state) {
        std::atomic<int> failures{0};
        overSenders(clients, [&](int i, standin::ReportClient &c) {
            standin::MachineShape shape{addressOf(i)};
            for (int r = 0; r < kReportsPerMachine; ++r)
                if (!c.startdInfo(shape)) ++failures;
            if (!c.startdShutdown() || c.moveSpoolJobs("j", "a", "b") != 3) ++failures;
        });
        if (failures) state.SkipWithError("a report was not taken");
        applied += static_cast<long>(kMachines) * kReportsPerMachine;
    }
    state.counters["reports_per_s"] =
        benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
}
BENCHMARK(StartdInfoApplied)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void ScheddReset(benchmark::State &state) {
    const bool firstTime = state.range(0) == 1;
    long answered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto site = std::make_unique<Site>();
        auto clients = clientsOf(*site);
        if (!firstTime)
            overSenders(clients, [](int, standin::ReportClient &c) { c.scheddReset(); });
        state.ResumeTiming();
        std::atomic<int> failures{0};
        const int rounds = firstTime ? 1 : 10;
        overSenders(clients, [&](int, standin::ReportClient &c) {
            for (int r = 0; r < rounds; ++r)
                if (!c.scheddReset()) ++failures;
        });
        if (failures) state.SkipWithError("a reset got no range");
        answered += static_cast<long>(kMachines) * rounds;
        state.PauseTiming();
        clients.clear();
        site.reset();
        state.ResumeTiming();
    }
    state.counters["answers_per_s"] =
        benchmark::Counter(static_cast<double>(answered), benchmark::Counter::kIsRate);
}
BENCHMARK(ScheddReset)->Arg(1)->Arg(0)->ArgNames({"first_time"})->Iterations(2)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

BENCHMARK_MAIN();
