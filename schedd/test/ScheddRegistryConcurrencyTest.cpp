// The registry under real threads: state changes through requeueStep,
// per-machine requeues, look-ups and releases, job insertion and deletion
// and whole-tree walks all at once. Afterwards the counters equal a recount
// of the steps' states and every reference count is back where it started.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "schedd/ScheddRegistry.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {
using namespace schedd_test;

const char *const kLabel = "concurrency test";

// The state changes the workers draw from: every counted state, states
// without a counter, the terminal states and the way back to idle.
const int kStates[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 13, 15, 20, 21, 22, 9, 11};
// Machine status codes: queued ones, status-only ones and neither.
const int kCodes[] = {0, 1, 2, 3, 4, 11, 13, 14, 18, 21};

constexpr int kJobs = 8;
constexpr int kStepsPerJob = 4;
constexpr int kMachineJobs = 2;
constexpr int kMachinesPerStep = 3;
constexpr int kWorkers = 6;
constexpr int kIterations = 4000;
constexpr int kChurnRounds = 150;

std::vector<Step *> stepsOf(Job *job) {
    std::vector<Step *> steps;
    JobStep::Cursor cursor = nullptr;
    for (Step *s = job->getFirstJobStep(cursor); s; s = job->getNextJobStep(cursor))
        steps.push_back(s);
    return steps;
}

StepCounts recount(const std::vector<Step *> &steps) {
    StepCounts counts;
    for (Step *step : steps) {
        if (int *counter = counts.counterOf(step->state())) ++*counter;
        int hold = step->stepVars().holdType;
        if ((hold == 1 || hold == 2) && StepCounts::holdCountsIn(step->state())) ++counts.held;
    }
    return counts;
}

bool queuedCode(int code) {
    return code >= 0 && code <= 20 && ((0x1c45d6u >> code) & 1u);
}

int timesQueuedOn(ScheddMachine *m, ScheddStep *record) {
    static thread_local ScheddStep *wanted;
    static thread_local int found;
    wanted = record;
    found = 0;
    m->scanQueuedSteps([](ScheddStep *s) { found += s == wanted; });
    return found;
}

TEST(RegistryConcurrency, CountersAndReferencesStayExact) {
    installModel();
    LogCapture quiet(0);  // the state-change lines go here, not to the console
    RecordingServices services;
    services.accounting = true;
    ScheddRegistry registry(services);

    std::vector<LmJob *> jobs;
    std::vector<std::string> stateStepIds, machineStepIds;
    for (int j = 0; j < kJobs; ++j) {
        LmJob *job = makeJob("chost", j, std::vector<int>(kStepsPerJob, Step::STATE_IDLE));
        // Every other step is on user hold, so the held counter moves too.
        int n = 0;
        for (Step *s : stepsOf(job)) {
            if (n++ % 2) s->stepVars().holdType = StepVars::USER_HOLD;
            stateStepIds.push_back(s->id().c_str());
        }
        ASSERT_EQ(registry.insertJob(job, 0), 0);
        jobs.push_back(job);
    }
    for (int j = 0; j < kMachineJobs; ++j) {
        // Numbers after the first jobs': no two jobs in the trees share a key.
        LmJob *job = makeJob("mhost", kJobs + j, {Step::STATE_RUNNING, Step::STATE_RUNNING});
        for (Step *s : stepsOf(job)) {
            for (int m = 0; m < kMachinesPerStep; ++m) {
                std::string name = "cm-" + std::to_string(m);
                assignMachines(*s, {{name.c_str(), Status::STATUS_RUNNING}});
            }
            machineStepIds.push_back(s->id().c_str());
        }
        ASSERT_EQ(registry.insertJob(job, 0), 0);
        jobs.push_back(job);
    }
    const StepCounts before = registry.stepCounts();

    auto stateWorker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kIterations; ++i) {
            const std::string &id = stateStepIds[rng() % stateStepIds.size()];
            switch (rng() % 4) {
                case 0:
                case 1: {
                    ScheddStep *r = registry.findStep(string(id.c_str()), kLabel);
                    ASSERT_NE(r, nullptr);
                    r->Lock(kLabel);
                    registry.requeueStep(r, kStates[rng() % std::size(kStates)]);
                    r->UnLock(kLabel);
                    r->rel_stepRef(kLabel);
                    break;
                }
                case 2: {
                    string jobId(id.substr(0, id.rfind('.')).c_str());
                    ScheddJob *sj = registry.findJob(jobId);
                    ASSERT_NE(sj, nullptr);
                    sj->rel_jobRef(kLabel);
                    break;
                }
                default: {
                    ScheddStep *r = registry.findStep(string(id.c_str()), kLabel);
                    ASSERT_NE(r, nullptr);
                    EXPECT_EQ(registry.getStep(r->step(), kLabel), r);
                    r->rel_stepRef(kLabel);
                }
            }
        }
    };
    auto machineWorker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < kIterations; ++i) {
            const std::string &id = machineStepIds[rng() % machineStepIds.size()];
            ScheddStep *r = registry.findStep(string(id.c_str()), kLabel);
            ASSERT_NE(r, nullptr);
            r->Lock(kLabel);
            r->requeueStep(static_cast<int>(rng() % kMachinesPerStep),
                           kCodes[rng() % std::size(kCodes)]);
            r->UnLock(kLabel);
            r->rel_stepRef(kLabel);
        }
    };
    // Jobs whose steps have no counter come and go while the others work
    // (and while the walker may still hold their steps).
    std::vector<LmJob *> churned;
    auto churn = [&] {
        for (int round = 0; round < kChurnRounds; ++round) {
            const int number = kJobs + kMachineJobs + round;
            LmJob *job = makeJob("churn", number, {Step::STATE_COMPLETE_PENDING, 4});
            ASSERT_EQ(registry.insertJob(job, 0), 0);
            std::string id = "churn." + std::to_string(number) + ".1";
            if (ScheddStep *r = registry.findStep(string(id.c_str()), kLabel))
                r->rel_stepRef(kLabel);
            registry.deleteJob(job);
            churned.push_back(job);
        }
    };
    auto walker = [&] {
        for (int round = 0; round < 20; ++round) {
            registry.requeueAllSteps();
            registry.displayScheddStepTree(kLabel);
        }
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) threads.emplace_back(stateWorker, 1000u + w);
    for (int w = 0; w < 2; ++w) threads.emplace_back(machineWorker, 2000u + w);
    threads.emplace_back(churn);
    threads.emplace_back(walker);
    for (std::thread &t : threads) t.join();

    for (LmJob *job : churned) {
        EXPECT_EQ(job->refCount(), 1);  // the registry let go of everything
        job->rel_ref("test");
    }

    std::vector<Step *> allSteps;
    for (LmJob *job : jobs)
        for (Step *s : stepsOf(job)) allSteps.push_back(s);
    EXPECT_EQ(registry.stepCounts(), recount(allSteps));
    EXPECT_NE(registry.stepCounts(), before);  // the workers did change states

    for (const std::string &id : stateStepIds) {
        ScheddStep *r = registry.findStep(string(id.c_str()), kLabel);
        EXPECT_EQ(r->refCount(), 2) << id;  // the tree's and this look-up's
        r->rel_stepRef(kLabel);
    }
    for (const std::string &id : machineStepIds) {
        ScheddStep *r = registry.findStep(string(id.c_str()), kLabel);
        int queued = 0;
        for (int i = 0; i < r->machineCount(); ++i) {
            ScheddMachine *m = dynamic_cast<ScheddMachine *>(r->machine(i));
            const int code = r->step()->machineStatus(m)->state();
            EXPECT_EQ(timesQueuedOn(m, r), queuedCode(code) ? 1 : 0) << id << " " << code;
            queued += queuedCode(code);
        }
        EXPECT_EQ(r->refCount(), 2 + queued) << id;
        for (int i = 0; i < r->machineCount(); ++i) r->dequeueStep(i);
        EXPECT_EQ(r->refCount(), 2) << id;
        r->rel_stepRef(kLabel);
    }
    for (LmJob *job : jobs) {
        string id = job->id();
        ScheddJob *sj = registry.findJob(id);
        EXPECT_EQ(sj->display_ref(), 2 + job->stepCount()) << id.c_str();
        sj->rel_jobRef(kLabel);
    }
    for (LmJob *job : jobs) {
        registry.deleteJob(job);
        EXPECT_EQ(job->refCount(), 1);
        job->rel_ref("test");
    }
}

}  // namespace
