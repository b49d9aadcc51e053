// One pass of the master's file-system monitor over six watched
// directories on two file systems (a size and an inode monitor each,
// three thresholds apiece), as the interval timer runs it. Target: a pass
// within 1 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "master/FileSystemMonitor.h"

namespace {
void BM_MonitorPassOverSixDirectories(benchmark::State &state) {
    char tmpl[] = "/tmp/fs-bench-XXXXXX";
    const std::string base = mkdtemp(tmpl);
    const char *dirs[] = {"log", "savelogs", "spool", "execute", "history"};
    std::vector<std::string> watched;
    for (const char *d : dirs) {
        watched.push_back(base + "/" + d);
        mkdir(watched.back().c_str(), 0755);
    }
    watched.push_back("/dev/shm");
    std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
    for (const std::string &d : watched) {
        for (bool inode : {false, true}) {
            auto &list = inode ? inodes : sizes;
            const size_t before = list.size();
            FileSystemMonitor *m = inode ? FileSystemInodeMonitor::create(d.c_str(), list)
                                         : FileSystemSizeMonitor::create(d.c_str(), list);
            if (!m || list.size() == before) continue;
            // Bounds far below anything free: no reaction (and no mail) runs.
            m->addThreshhold(std::make_unique<TerminateThreshhold>("t", "", 0, 1, nullptr));
            m->addThreshhold(std::make_unique<SuspendThreshhold>("s", "", 0, 1, nullptr));
            m->addThreshhold(std::make_unique<NotifyThreshhold>("n", "", 0, 1, nullptr));
        }
    }
    for (auto &m : inodes) sizes.push_back(std::move(m));
    for (auto _ : state)
        for (auto &m : sizes) m->check();
    state.counters["monitors"] = static_cast<double>(sizes.size());
    system(("rm -rf '" + base + "'").c_str());
}
BENCHMARK(BM_MonitorPassOverSixDirectories)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
