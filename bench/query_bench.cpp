// The job query's two phases for 20,000 and 100,000 queued jobs of one
// step: the selection under the tree lock (what other transactions wait
// for) and the whole answer, each job routed under its share lock into a
// memory record stream in the query's route context, with the log written
// to /dev/null; then both while jobs are submitted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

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
    int last = 0;
    explicit Queued(int jobs) {
        while (last < jobs) add();
    }
    ~Queued() { registry.releaseAll("bench"); }
    // Queues one more job; the job, with a reference for the caller when
    // keep is set.
    LmJob *add(bool keep = false) {
        auto *job = static_cast<LmJob *>(Job::createJob());
        job->get_ref("bench");
        job->setScheddHost(string("bhost"));
        job->setNumber(++last);
        Step *step = Step::createStep();
        step->setNumber(0);
        job->addStep(step);
        registry.insertJob(job, 0);
        if (keep) return job;
        job->rel_ref("bench");
        return nullptr;
    }
};

// Jobs arrive without pause while it lives (each insertion takes the tree
// lock exclusively, as a submit does) and each leaves again 100 arrivals
// later, so the queue keeps its size; the counter is how many arrived.
struct Submitting {
    Queued &queued;
    std::atomic<bool> stop{false};
    std::atomic<long> added{0};
    std::thread thread;
    explicit Submitting(Queued &q) : queued(q) {
        thread = std::thread([this] {
            std::deque<LmJob *> recent;
            while (!stop.load()) {
                recent.push_back(queued.add(true));
                added.fetch_add(1);
                if (recent.size() > 100 || stop.load()) {
                    queued.registry.deleteJob(recent.front());
                    recent.front()->rel_ref("bench");
                    recent.pop_front();
                }
            }
            for (LmJob *job : recent) {
                queued.registry.deleteJob(job);
                job->rel_ref("bench");
            }
        });
    }
    ~Submitting() {
        stop = true;
        thread.join();
    }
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

// Both phases while jobs are submitted: the longest selection (the tree
// lock's hold) and the whole answer's time per query.
void BM_QueryWhileSubmitting(benchmark::State &state) {
    setUp();
    Queued queued(static_cast<int>(state.range(0)));
    double longestSelection = 0;
    long submitted = 0;
    {
        Submitting submitting(queued);
        for (auto _ : state) {
            auto out = NetRecordStream::overMemory();
            out->encode();
            const auto t0 = std::chrono::steady_clock::now();
            std::vector<ScheddJob *> jobs = queued.registry.selectJobs(nullptr, "bench");
            longestSelection = std::max(
                longestSelection,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            for (ScheddJob *r : jobs) {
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
        submitted = submitting.added.load();
    }
    state.counters["tree_lock_ms_max"] = longestSelection;
    state.counters["submitted"] = static_cast<double>(submitted);
}
BENCHMARK(BM_QueryWhileSubmitting)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
