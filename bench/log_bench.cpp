// The cost of a log line the printer does not take (the LOCK and route
// traces of every lock and field), from one thread and from eight at once;
// of a line written to a log file, each call returning once its line is
// there, from one thread and from eight at once (the time per line, and
// the 99th percentile of one call's time); and of arming and cancelling
// one timer among ten thousand armed ones.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

namespace {
void BM_FilteredLine(benchmark::State &state) {
    for (auto _ : state) dprintfx(D::LOCKS, "LOCK: %s: %d\n", "bench", 1);
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(8)->UseRealTime();

// Lines go to a log file that is unlinked at once (the printer keeps it
// open), the default printer from the first run on.
void installFilePrinter() {
    static const bool installed = [] {
        char path[] = "/tmp/log-bench-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) return false;
        close(fd);
        Printer *printer = new PrinterToFile(path, 0, true);
        unlink(path);
        Printer::setDefPrinter(printer);
        return true;
    }();
    (void)installed;
}

void BM_PrintedLine(benchmark::State &state) {
    if (state.thread_index() == 0) installFilePrinter();
    std::vector<double> mine;
    for (auto _ : state) {
        auto at = std::chrono::steady_clock::now();
        dprintfx(D::ALWAYS, "JOB_START: Received start order from %s.\n", "localhost");
        mine.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - at)
                .count());
    }
    // The first thread's calls stand for all.
    if (state.thread_index() == 0 && !mine.empty()) {
        std::sort(mine.begin(), mine.end());
        state.counters["p99_us"] = mine[mine.size() * 99 / 100];
    }
}
BENCHMARK(BM_PrintedLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_ArmAndCancelAmongTenThousand(benchmark::State &state) {
    std::vector<std::unique_ptr<Timer>> armed;
    SynchronizationEvent none;
    for (int i = 0; i < 10000; ++i) {
        armed.push_back(std::make_unique<Timer>());
        armed.back()->enable(3600000 + i, &none);
    }
    Timer t;
    for (auto _ : state) {
        t.enable(1800000, &none);
        t.cancel();
    }
}
BENCHMARK(BM_ArmAndCancelAmongTenThousand);
}  // namespace

BENCHMARK_MAIN();
