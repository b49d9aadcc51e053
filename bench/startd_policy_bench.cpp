// The execution daemon's policy pass (the context timer's weighing of
// every step) over a table of 1,000 running steps, in this process: each
// step is taken under its lock and weighed, none is acted on.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "runtime/model/Job.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {
constexpr const char *kLabel = "startd_policy_bench";
constexpr int kSteps = 1000;

void BM_PolicyPass(benchmark::State &state) {
    StarterTable table;
    std::vector<StartdStep *> steps;
    for (int i = 0; i < kSteps; ++i) {
        Job *job = Job::createNew(kLabel);
        auto *step = new StartdStep(0);
        step->setId(string::format("node.%d.0", i + 1));
        step->setJobKey(-1);
        step->setStarterPid(4000000 + i);
        job->addStep(step);
        table.addEntry(step);
        step->change_state(StartdStep::STARTD_JOB_RUNNING);
        steps.push_back(step);
    }
    const int now = static_cast<int>(time(nullptr));
    for (auto _ : state) table.evaluate_situation(now);
    for (StartdStep *step : steps) {
        table.removeEntry(step);
        step->job()->rel_ref(kLabel);
    }
}
}  // namespace

BENCHMARK(BM_PolicyPass)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
