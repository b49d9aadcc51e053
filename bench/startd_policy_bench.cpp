// The execution daemon's policy pass (the context timer's weighing of
// every step) over a table of 1,000 running steps, in this process: each
// step is taken under its lock and weighed, none is acted on; and the
// weighing of 1,000 running steps by a SUSPEND expression over the
// machine's attributes that holds for none.
#include <benchmark/benchmark.h>

#include <ctime>
#include <vector>

#include "runtime/expr/Expr.h"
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

void BM_PolicyExpressions(benchmark::State &state) {
    StartdPolicy policy;
    policy.machine.set("KeyboardIdle", ExprValue::of(900.0));
    policy.machine.set("LoadAvg", ExprValue::of(0.25));
    policy.machine.set("State", ExprValue::of(std::string("Running")));
    std::string why;
    policy.suspend.text = "(KeyboardIdle < 60 || LoadAvg > 2.5) && State != \"Idle\"";
    policy.suspend.expr = Expr::parse(policy.suspend.text.c_str(), why);
    if (!policy.suspend.expr) state.SkipWithError(why.c_str());
    std::vector<StartdStep *> steps;
    for (int i = 0; i < kSteps; ++i) {
        Job *job = Job::createNew(kLabel);
        auto *step = new StartdStep(0);
        step->setId(string::format("node.%d.0", i + 1));
        step->setJobKey(-1);
        job->addStep(step);
        step->change_state(StartdStep::STARTD_JOB_RUNNING);
        steps.push_back(step);
    }
    const int now = static_cast<int>(time(nullptr));
    for (auto _ : state)
        for (StartdStep *step : steps) {
            SemaphoreWriteGuard guard(step->stepLock());
            benchmark::DoNotOptimize(step->evaluate_situation(now, policy));
        }
    for (StartdStep *step : steps) step->job()->rel_ref(kLabel);
}
BENCHMARK(BM_PolicyExpressions)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
