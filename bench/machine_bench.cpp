// The execution daemon's machine model: one full evaluation of the live
// machine (the memory sample from /proc, disk, keyboard idle time, load
// average, the state word and the configuration evaluation; the sample is
// taken afresh each time by moving its clock on) and one machine report
// encoded for the central manager and for the resource manager.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <memory>

#include "runtime/stream/ZqStream.h"
#include "startd/MemorySamples.h"
#include "startd/StartdMachine.h"

namespace {
void MachineEvaluation(benchmark::State &state) {
    timeval now{1000000, 0};
    MemorySamples samples(string("/proc"), [&now] { return now; });
    StartdMachine machine("localhost");
    machine.setMeasurementSources(&samples, string("/var/run/utmp"), string("/dev"));
    auto policy = std::make_unique<ZqRunpolicy>();
    policy->maxStarters = 4;
    machine.setCurrentRunpolicy(std::move(policy));
    machine.reset();
    for (auto _ : state) {
        now.tv_sec += 1;
        machine.evaluateLoad();
        machine.memoryRealVirtual();
        machine.evaluateConfig();
        benchmark::DoNotOptimize(machine.takeReportMarks());
    }
}
BENCHMARK(MachineEvaluation)->Unit(benchmark::kMicrosecond);

void ReportEncoded(benchmark::State &state) {
    StartdMachine machine("localhost");
    machine.measure(1234);
    machine.reset();
    machine.set_load_average(0.5);
    const BitVector marks = machine.takeReportMarks();
    for (auto _ : state) {
        for (int target = 0; target < 2; ++target) {
            auto out = NetRecordStream::overMemory();
            out->encode();
            benchmark::DoNotOptimize(machine.routeStartdInfo(*out, marks));
            benchmark::DoNotOptimize(out->endofrecord(1));
        }
    }
}
BENCHMARK(ReportEncoded)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
