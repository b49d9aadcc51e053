// One walk of the process table and the usage of a starter's tree, over a
// process file system of 5,000 processes the benchmark writes in memory (200
// starters, each with 24 processes below it), and over this machine's own
// /proc. Counter: processes read per walk; the figure is the time per walk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "startd/ProcessTable.h"

namespace {
namespace fs = std::filesystem;

constexpr int kProcesses = 5000;
constexpr int kStarters = 200;

std::string statLine(int pid, int ppid) {
    std::string line = std::to_string(pid) + " (task " + std::to_string(pid) + ") S " +
                       std::to_string(ppid);
    for (int f = 5; f <= 52; ++f) line += f >= 14 && f <= 17 ? " 123" : " 0";
    return line + "\n";
}

struct Fixture {
    // In memory, as the process file system is.
    fs::path root = fs::path(fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()) /
                    ("proc-bench-" + std::to_string(getpid()));
    Fixture() {
        fs::remove_all(root);
        fs::create_directories(root);
        const int perStarter = kProcesses / kStarters;
        for (int i = 0; i < kProcesses; ++i) {
            const int pid = 1000 + i;
            // The first of each group is a starter, the rest hang below it
            // two levels deep.
            const int group = i / perStarter, slot = i % perStarter;
            const int starter = 1000 + group * perStarter;
            const int ppid = slot == 0 ? 1 : slot < 5 ? starter : starter + 1 + (slot % 4);
            fs::create_directories(root / std::to_string(pid));
            std::ofstream(root / std::to_string(pid) / "stat") << statLine(pid, ppid);
        }
    }
    ~Fixture() { fs::remove_all(root); }
};

void BM_WalkOf5000Processes(benchmark::State &state) {
    static Fixture fixture;
    ProcessTable table;
    const string root(fixture.root.string().c_str());
    for (auto _ : state) {
        if (!table.walk_tree(root)) state.SkipWithError("walk failed");
        Rusage starter, job;
        const int perStarter = kProcesses / kStarters;
        for (int s = 0; s < kStarters; ++s)
            if (const ProcessTableEntry *e = table.find(1000 + s * perStarter))
                table.collect_job_usage(*e, starter, job, 1.0f);
        benchmark::DoNotOptimize(job);
    }
    state.counters["processes"] = table.processCount();
}
BENCHMARK(BM_WalkOf5000Processes)->Unit(benchmark::kMillisecond);

void BM_WalkOfThisMachine(benchmark::State &state) {
    ProcessTable table;
    for (auto _ : state)
        if (!table.walk_tree(string("/proc"))) state.SkipWithError("walk failed");
    state.counters["processes"] = table.processCount();
}
BENCHMARK(BM_WalkOfThisMachine)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
