// The shutdown's release of the job and step trees (heartbeats stopped,
// then both trees emptied with one walk each) for 1,000 to 100,000 jobs of
// one step, with the log written to /dev/null: the time per job should stay
// flat as the trees grow. The second argument 1 gathers the release's log
// lines into one batch, as the daemon's shutdown does.
#include <benchmark/benchmark.h>

#include <optional>

#include "bench/QuietServices.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddModel.h"
#include "schedd/ScheddRegistry.h"

namespace {
void BM_ShutdownRelease(benchmark::State &state) {
    installScheddModel();
    Printer::setDefPrinter(new PrinterToFile("/dev/null", 0, false));
    const int jobs = static_cast<int>(state.range(0));
    const bool batched = state.range(1) != 0;
    QuietServices services;
    for (auto _ : state) {
        state.PauseTiming();
        ScheddRegistry registry(services);
        for (int n = 1; n <= jobs; ++n) {
            auto *job = static_cast<LmJob *>(Job::createJob());
            job->get_ref("bench");
            job->setScheddHost(string("bhost"));
            job->setNumber(n);
            Step *step = Step::createStep();
            step->setNumber(0);
            job->addStep(step);
            registry.insertJob(job, 0);
            job->rel_ref("bench");  // the registry's references keep it
        }
        state.ResumeTiming();
        registry.stopHeartbeats("bench");
        std::optional<LogBatch> lines;
        if (batched) lines.emplace();
        registry.releaseAll("bench");
        lines.reset();
    }
    state.SetItemsProcessed(state.iterations() * jobs);
    Printer::setDefPrinter(nullptr);
}
BENCHMARK(BM_ShutdownRelease)
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->ArgNames({"jobs", "batched"})
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
