// The cost of a log line the printer does not take (the LOCK and route
// traces of every lock and field), from one thread and from eight at once,
// and of arming and cancelling one timer among ten thousand armed ones.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/process/Timer.h"
#include "runtime/sync/Semaphore.h"

namespace {
void BM_FilteredLine(benchmark::State &state) {
    for (auto _ : state) dprintfx(D::LOCKS, "LOCK: %s: %d\n", "bench", 1);
}
BENCHMARK(BM_FilteredLine)->Threads(1)->Threads(8)->UseRealTime();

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
