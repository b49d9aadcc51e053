// The job query's two phases for 20,000 and 100,000 queued jobs of one
// step: the selection under the tree lock (what other transactions wait
// for) and the whole answer, each job routed under its share lock into a
// memory record stream in the query's route context, with the log written
// to /dev/null.
#include <benchmark/benchmark.h>

#include "bench/QuietServices.h"
#include "runtime/base/Log.h"
#include "runtime/model/Job.h"
#include "runtime/model/RouteContexts.h"
#include "runtime/model/Step.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddModel.h"
#include "schedd/ScheddRegistry.h"

namespace {
struct Queued {
    QuietServices services;
    ScheddRegistry registry{services};
    explicit Queued(int jobs) {
        for (int n = 1; n <= jobs; ++n) {
            auto *job = static_cast<LmJob *>(Job::createJob());
            job->get_ref("bench");
            job->setScheddHost(string("bhost"));
            job->setNumber(n);
            Step *step = Step::createStep();
            step->setNumber(0);
            job->addStep(step);
            registry.insertJob(job, 0);
            job->rel_ref("bench");
        }
    }
    ~Queued() { registry.releaseAll("bench"); }
};

void setUp() {
    installScheddModel();
    Printer::setDefPrinter(new PrinterToFile("/dev/null", 0, false));
}

void BM_QuerySelectionUnderTheTreeLock(benchmark::State &state) {
    setUp();
    Queued queued(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::vector<ScheddJob *> jobs = queued.registry.selectJobs(nullptr, "bench");
        state.PauseTiming();
        for (ScheddJob *r : jobs) r->rel_jobRef("bench");
        state.ResumeTiming();
    }
}
BENCHMARK(BM_QuerySelectionUnderTheTreeLock)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QueryAllAnswer(benchmark::State &state) {
    setUp();
    Queued queued(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto out = NetRecordStream::overMemory();
        out->encode();
        for (ScheddJob *r : queued.registry.selectJobs(nullptr, "bench")) {
            r->ShareLock("bench");
            out->routeContext = RouteContext::QUERY;
            Element *job = r->job();
            out->route(job);
            r->UnLock("bench");
            r->rel_jobRef("bench");
        }
        out->endofrecord(1);
        benchmark::DoNotOptimize(out->buffer().data());
    }
}
BENCHMARK(BM_QueryAllAnswer)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
