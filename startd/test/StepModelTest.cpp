// A step as the daemon takes it up from a received job: its task CPU
// limits scaled by its initiators here, the usage record it holds, whether
// this machine runs its master task, and its state changes stamping the
// daemon's machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Task.h"
#include "runtime/store/StatusFile.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "testing/LogCapture.h"

namespace {
namespace fs = std::filesystem;
constexpr const char *kLabel = "StepModelTest";

// A received job of one step on host: one node whose tasks are given as
// (type, initiators, instance numbers).
struct TaskShape {
    int type;
    int initiators;
    std::vector<int> instances;
};

StartdStep *receivedStep(const string &host, const string &id, int kind,
                         const std::vector<TaskShape> &tasks) {
    Job *job = Job::createNew(kLabel);
    job->setKind(kind);
    auto *step = new StartdStep(0);
    step->setId(id);
    job->addStep(step);
    auto *node = new Node;
    for (const TaskShape &shape : tasks) {
        auto *task = new Task;
        task->type = shape.type;
        task->initiators = shape.initiators;
        for (int n : shape.instances) {
            auto *instance = new TaskInstance;
            instance->index = n;
            task->instances.append(instance);
        }
        node->tasks.append(task);
    }
    step->nodes().append(node);
    if (!host.empty()) {
        ZqMachine *machine = Machine::find_machine(host, 1);
        Step::MachineStatusList::cursor_t cursor = nullptr;
        step->machineList().insert_last(machine, cursor);
        machine->rel_ref(kLabel);
    }
    return step;
}

void release(StartdStep *step) { step->job()->rel_ref(kLabel); }

class StepModel : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir);
        Machine::add_machine(host);
    }
    void TearDown() override { fs::remove_all(dir); }
    string dirText() const { return string(dir.string().c_str()); }

    const fs::path dir = fs::temp_directory_path() / ("step-model-" + std::to_string(getpid()));
    const string host{"model-node.example.com"};
};

TEST_F(StepModel, TaskCpuLimitsAreScaledByTheInitiatorsAndSavedScaled) {
    constexpr int64_t kNone = INT64_MAX;
    const std::vector<TaskShape> one{{Task::MASTER, 1, {0}}};
    const std::vector<TaskShape> four{{0, 4, {0, 1, 2, 3}}};
    struct Case {
        const char *name;
        std::vector<TaskShape> tasks;
        int64_t soft, hard;
        int initiators;
        int64_t scaledSoft, scaledHard;
    } cases[] = {
        {"one initiator keeps them", one, 100, 200, 1, 100, 200},
        {"four initiators", four, 100, 250, 4, 400, 1000},
        {"no limit and a negative one stay", four, kNone, -1, 4, kNone, -1},
        {"an overflow is no limit", four, int64_t{1} << 62, kNone - 1, 4, kNone, kNone},
        {"the tasks count together", {{Task::MASTER, 1, {0}}, {0, 2, {0, 1}}}, 0, 7, 3, 0, 21},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const string id = string::format("model-node.example.com.%d.0", ++n);
        StartdStep *step = receivedStep(host, id, Job::BATCH, c.tasks);
        step->stepVars().taskCpuSoft = c.soft;
        step->stepVars().taskCpuHard = c.hard;
        ASSERT_EQ(step->initializeFor(dirText(), host), 0);
        EXPECT_EQ(step->stepInitiatorCount(), c.initiators);
        EXPECT_EQ(step->taskCpuSoftLimit(), c.scaledSoft);
        EXPECT_EQ(step->taskCpuHardLimit(), c.scaledHard);
        ASSERT_EQ(step->statusFile()->create(), 0);
        ASSERT_EQ(step->saveToFile(), StatusFile::OK);
        int64_t soft = 0, hard = 0;
        EXPECT_EQ(step->statusFile()->restoreInt64(StartdStep::REC_TASK_CPU_SOFT_LIMIT, soft), 0);
        EXPECT_EQ(step->statusFile()->restoreInt64(StartdStep::REC_TASK_CPU_HARD_LIMIT, hard), 0);
        EXPECT_EQ(soft, c.scaledSoft);
        EXPECT_EQ(hard, c.scaledHard);
        release(step);
    }
}

// The step holds a reference on this machine's usage record from its
// initialisation to its end, and says so.
TEST_F(StepModel, TheStepHoldsTheUsageRecordOfThisMachinesStatus) {
    LogCapture log(D::REFCOUNT | D::LOCKS);
    StartdStep *step = receivedStep(host, string("model-node.example.com.40.0"), Job::BATCH,
                                    {{Task::MASTER, 1, {0}}});
    ASSERT_EQ(step->initializeFor(dirText(), host), 0);
    DispatchUsage *usage = step->localStatus()->dispatchUsage();
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->refCount(), 2);
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(usage));
    EXPECT_TRUE(log.has(std::string("int StartdStep::initialize(): DispatchUsage(") + address +
                        ") reference count incremented to 2\n"));
    // The record outlives the step when another holder keeps it.
    usage->get_ref(kLabel);
    release(step);
    EXPECT_TRUE(log.has(std::string("StartdStep::~StartdStep(): DispatchUsage(") + address +
                        ") reference count decremented to 2\n"));
    EXPECT_EQ(usage->refCount(), 1);
    usage->rel_ref(kLabel);
}

TEST_F(StepModel, ThePrimaryNodeIsTheMastersOrForTheParallelLauncherInstanceZeros) {
    struct Case {
        const char *name;
        int kind;
        std::vector<TaskShape> tasks;
        int primary;
    } cases[] = {
        {"a batch job's master task", Job::BATCH, {{0, 1, {1}}, {Task::MASTER, 1, {1}}}, 1},
        {"a batch job without its master here", Job::BATCH, {{0, 2, {0, 1}}}, 0},
        {"a launched job's instance 0", Job::INTERACTIVE, {{0, 1, {2}}, {0, 2, {1, 0}}}, 1},
        {"a launched job's master without instance 0", Job::INTERACTIVE,
         {{Task::MASTER, 1, {1}}, {0, 1, {2}}}, 0},
    };
    int n = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartdStep *step =
            receivedStep(host, string::format("model-node.example.com.%d.0", ++n), c.kind, c.tasks);
        EXPECT_EQ(step->isPrimaryNode(), c.primary);
        // The answer is kept: the tasks are not walked again.
        step->nodes().clear();
        EXPECT_EQ(step->isPrimaryNode(), c.primary);
        release(step);
    }
}

// The daemon's object naming its machine as the configuration would.
class LocalStartd : public Startd {
  public:
    explicit LocalStartd(const string &machine) : Startd(1), machine_(machine) {}
    string localMachineName() override { return machine_; }

  private:
    string machine_;
};

TEST_F(StepModel, AStateChangeStampsTheDaemonsMachineEvenForTheSameState) {
    const string local("stamped-node.example.com");
    Machine::AllocFcn saved = Machine::_allocFcn;
    Machine::_allocFcn = &StartdMachine::allocate;
    Machine::add_machine(local);
    Machine::_allocFcn = saved;
    LocalStartd daemon(local);
    StartdMachine *machine = StartdMachine::local(kLabel);
    ASSERT_NE(machine, nullptr);
    StartdStep *step = receivedStep(string(), string("stamped-node.example.com.1.0"),
                                    Job::BATCH, {{Task::MASTER, 1, {0}}});
    for (int state : {StartdStep::STARTD_JOB_PENDING, StartdStep::STARTD_JOB_PENDING}) {
        machine->set_startd_enteredstate(0);
        const int before = static_cast<int>(time(nullptr));
        step->change_state(state);
        EXPECT_EQ(step->startdState(), state);
        EXPECT_GE(step->stateTimer(), before);
        EXPECT_EQ(machine->startd_enteredstate(), step->stateTimer());
    }
    release(step);
    machine->rel_ref(kLabel);
}
}  // namespace
