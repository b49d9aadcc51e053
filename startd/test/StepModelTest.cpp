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
#include <string>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/StepVars.h"
#include "runtime/model/Task.h"
#include "runtime/store/StatusFile.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "testing/LogCapture.h"

namespace {
namespace fs = std::filesystem;
constexpr const char *kLabel = "StepModelTest";

// A received job of one step on host: one node whose tasks are given as
// (type, initiators, instance numbers).
struct TaskShape {
    int type;
    // The task's whole count, not one per instance: a task with 4 initiators and four instances
    // counts 4. The step's count is the sum over its tasks, so 1 and 2 give 3.
    int initiators;
    std::vector<int> instances;
};

// The caller gets the step but owns the job: createNew's reference stays open until release()
// drops it. An empty host leaves the machine list empty, for tests that must not find a machine
// through the step.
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
        // The host must have been given to Machine::add_machine before, as the fixture's SetUp
        // does, because the result is used unchecked. The look-up's reference is dropped only
        // after the list has taken the machine in.
        ZqMachine *machine = Machine::find_machine(host, 1);
        Step::MachineStatusList::cursor_t cursor = nullptr;
        step->machineList().insert_last(machine, cursor);
        machine->rel_ref(kLabel);
    }
    return step;
}

// Steps are not deleted directly. Dropping the job's reference ends the job and its step with it
// unless someone else still holds the job, so neither the step nor a pointer got from it may be
// used afterwards.
void release(StartdStep *step) { step->job()->rel_ref(kLabel); }

// Each test gets an empty status directory and a machine known by the host name, so that
// receivedStep can look it up. The directory is removed after each test, along with the status
// files left in it.
class StepModel : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir);
        Machine::add_machine(host);
    }
    void TearDown() override { fs::remove_all(dir); }
    string dirText() const { return string(dir.string().c_str()); }

    // The process id keeps test programs running at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("step-model-" + std::to_string(getpid()));
    const string host{"model-node.example.com"};
};

TEST_F(StepModel, TaskCpuLimitsAreScaledByTheInitiatorsAndSavedScaled) {
    // The largest int64_t stands for "no limit", so it must come through the scaling unchanged and
    // not be multiplied.
    constexpr int64_t kNone = INT64_MAX;
    const std::vector<TaskShape> one{{Task::MASTER, 1, {0}}};
    const std::vector<TaskShape> four{{0, 4, {0, 1, 2, 3}}};
    struct Case {
        const char *name;
        std::vector<TaskShape> tasks;
        int64_t soft, hard;
        int initiators;
        // Plain scaling gives 100 * 4 = 400 and 250 * 4 = 1000. With 2^62 * 4 = 2^64 the product
        // no longer fits in an int64_t, so the limit becomes kNone instead of wrapping round. A
        // negative limit is kept too: -1 stays -1 and does not become -4.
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
        // The raw limits go in before initializeFor, which does the scaling. Set afterwards, they
        // would not be taken into the scaled limits checked below.
        step->stepVars().taskCpuSoft = c.soft;
        step->stepVars().taskCpuHard = c.hard;
        ASSERT_EQ(step->initializeFor(dirText(), host), 0);
        EXPECT_EQ(step->stepInitiatorCount(), c.initiators);
        EXPECT_EQ(step->taskCpuSoftLimit(), c.scaledSoft);
        EXPECT_EQ(step->taskCpuHardLimit(), c.scaledHard);
        ASSERT_EQ(step->statusFile()->create(), 0);
        ASSERT_EQ(step->saveToFile(), StatusFile::OK);
        // The returned 0 is what shows that a value was read: the last case expects a soft limit
        // of 0, which is also what the variable starts with.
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
    // The two count lines looked for below are logged under these classes, and the capture must
    // start before initializeFor, which logs the first of them.
    LogCapture log(D::REFCOUNT | D::LOCKS);
    StartdStep *step = receivedStep(host, string("model-node.example.com.40.0"), Job::BATCH,
                                    {{Task::MASTER, 1, {0}}});
    ASSERT_EQ(step->initializeFor(dirText(), host), 0);
    DispatchUsage *usage = step->localStatus()->dispatchUsage();
    ASSERT_NE(usage, nullptr);
    // One reference is the step's own, as the log line shows; the other was there before it, since
    // the count was raised to 2 and not to 1.
    EXPECT_EQ(usage->refCount(), 2);
    char address[32];
    // The log gives the record's address as text, so it is formatted here with %p to build the
    // same line. This is done while the record is certainly alive.
    std::snprintf(address, sizeof address, "%p", static_cast<void *>(usage));
    EXPECT_TRUE(log.has(std::string("int StartdStep::initialize(): DispatchUsage(") + address +
                        ") reference count incremented to 2\n"));
    // The record outlives the step when another holder keeps it.
    usage->get_ref(kLabel);
    // The test's own reference has made the count 3. The step's destructor brings it to 2, which
    // is the number it logs, and the other earlier reference is dropped as well, leaving 1 for the
    // test to check and release.
    release(step);
    EXPECT_TRUE(log.has(std::string("StartdStep::~StartdStep(): DispatchUsage(") + address +
                        ") reference count decremented to 2\n"));
    EXPECT_EQ(usage->refCount(), 1);
    usage->rel_ref(kLabel);
}

// For a batch job the master task decides, whatever its instance number: the first case has it as
// instance 1. For an interactive job it is an instance numbered 0 in any task, at any place in the
// list, and a master task without one does not count.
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
        // With the nodes gone, a fresh walk could find neither a master task nor an instance 0, so
        // a 1 here can only be the kept answer. It follows that a step's nodes must be complete
        // before isPrimaryNode is first asked.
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
    // The allocation hook is static and shared by the whole program. It is swapped just around
    // add_machine, so that this one machine is made as a StartdMachine, and put back at once so
    // that machines added by other tests are made as before.
    Machine::_allocFcn = &StartdMachine::allocate;
    Machine::add_machine(local);
    Machine::_allocFcn = saved;
    LocalStartd daemon(local);
    // No machine name is passed here: it comes from the daemon object, which must therefore exist
    // first and name the machine added above. The reference this hands over is dropped at the end
    // of the test.
    StartdMachine *machine = StartdMachine::local(kLabel);
    ASSERT_NE(machine, nullptr);
    // The step is given no host, so the machine stamped below cannot have come from its machine
    // list.
    StartdStep *step = receivedStep(string(), string("stamped-node.example.com.1.0"),
                                    Job::BATCH, {{Task::MASTER, 1, {0}}});
    for (int state : {StartdStep::STARTD_JOB_PENDING, StartdStep::STARTD_JOB_PENDING}) {
        // Clearing the stamp before each pass makes the second one count: the state is already
        // PENDING then, and without the reset the first pass's stamp could pass for a new one.
        machine->set_startd_enteredstate(0);
        const int before = static_cast<int>(time(nullptr));
        step->change_state(state);
        EXPECT_EQ(step->startdState(), state);
        // The clock counts whole seconds and the change may fall in the same second as before, so
        // equal times are accepted.
        EXPECT_GE(step->stateTimer(), before);
        EXPECT_EQ(machine->startd_enteredstate(), step->stateTimer());
    }
    release(step);
    machine->rel_ref(kLabel);
}

// The wall-clock flag, the adapter flag and the tree's machines an accepted
// step saves come back when the step is rebuilt from its status file.
TEST_F(StepModel, TheFlagsAndTheTreeMachinesComeBackFromTheStatusFile) {
    const struct {
        int enforced, preemptable;
        std::vector<string> nodes;
    } cases[] = {
        {0, 0, {}},
        {1, 0, {string("model-node.example.com"), string("child.example.com")}},
        {0, 1, {string("model-node.example.com")}},
    };
    int n = 0;
    for (const auto &c : cases) {
        const string id = string::format("model-node.example.com.%d.1", ++n);
        SCOPED_TRACE(id.c_str());
        StartdStep *step = receivedStep(host, id, Job::BATCH, {{Task::MASTER, 1, {0}}});
        ASSERT_EQ(step->initializeFor(dirText(), host), 0);
        step->setTreePosition(string(), c.nodes.empty() ? -1 : 0,
                              static_cast<int>(c.nodes.size()), c.nodes);
        // The tree position and both flags are set before saveToFile, because the rebuilt step
        // knows only what the status file holds.
        step->setWallClockEnforced(c.enforced);
        step->set_adapter_preemptable(c.preemptable);
        StatusFile *file = step->statusFile();
        ASSERT_EQ(file->create(), 0);
        ASSERT_EQ(step->saveToFile(), StatusFile::OK);
        ASSERT_EQ(step->localStatus()->state(Status::STATUS_PENDING), 0);
        // What the starter adds once it runs the step.
        ASSERT_EQ(file->saveInt(StartdStep::REC_STARTER_PID, 0), 0);
        for (int item = StartdStep::REC_CKPT_IN_PROGRESS; item <= StartdStep::REC_CKPT_END_VALUE;
             ++item)
            ASSERT_EQ(file->saveInt(item, 0), 0);
        // The path is copied out now: the status file belongs to the step, and the pointer to it
        // is of no use once the step is released.
        const string path = file->path();
        release(step);

        auto *back = new StartdStep(0);
        // The new step starts with nothing but the path, the directory and the host, and gets its
        // job from the rebuild. Success is 1 here, unlike initializeFor and create, which answer
        // 0.
        ASSERT_EQ(back->reconstructFor(path, dirText(), host), 1);
        EXPECT_EQ(back->wallClockEnforced(), c.enforced);
        EXPECT_EQ(back->adapter_preemptable(), c.preemptable);
        EXPECT_EQ(back->hierNodes(), c.nodes);
        // This reference was taken inside the rebuild, so it is dropped under that function's
        // label and not under kLabel.
        back->job()->rel_ref("int StartdStep::reconstruct(const string&, const string&)");
    }
}

// A step whose wall-clock limits this daemon times takes them up as it
// enters the table, on its primary node only.
TEST_F(StepModel, AnEnforcedWallClockIsTakenUpAsTheStepEntersTheTable) {
    constexpr const char *kSetup = "startdEnforceWallClock() returns true, will setup wall clock.\n";
    const std::vector<TaskShape> master{{Task::MASTER, 1, {0}}};
    const std::vector<TaskShape> worker{{0, 1, {1}}};
    const struct {
        const char *name;
        int enforced;
        std::vector<TaskShape> tasks;
        int64_t soft, hard;
        // The exact lines expected, in order, with %s where the step's id goes. A limit of
        // kNoLimit yields no waiting line, and a step off its primary node gets no further than
        // the first line.
        std::vector<std::string> lines;
    } cases[] = {
        {"not enforced", 0, master, 60, 120, {}},
        {"both limits",
         1,
         master,
         60,
         120,
         {kSetup, "getting  ref count on step for waitForWallClock \n",
          "%s: Waiting on soft limit\n",
          "getting  ref count on step for wait for wallclock limit\n",
          "%s: Waiting on hard limit\n"}},
        {"a hard limit only",
         1,
         master,
         StepVars::kNoLimit,
         90,
         {kSetup, "getting  ref count on step for wait for wallclock limit\n",
          "%s: Waiting on hard limit\n"}},
        {"not the primary node", 1, worker, 60, 120, {kSetup}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const string id = string::format("model-node.example.com.%d.2", ++n);
        StartdStep *step = receivedStep(host, id, Job::BATCH, c.tasks);
        step->setJobKey(-1);
        // Limits and flag must be in place before addEntry, since entering the table is what
        // starts the waiting.
        step->stepVars().wallClockSoft = c.soft;
        step->stepVars().wallClockHard = c.hard;
        step->setWallClockEnforced(c.enforced);
        StarterTable table;
        std::vector<std::string> lines;
        {
            // The capture ends with this block, before removeEntry, so nothing logged by the
            // removal can get into a comparison that allows no extra line.
            LogCapture log(0x100000 | 0x20000);
            ASSERT_EQ(table.addEntry(step), 1);
            lines = log.lines();
        }
        std::vector<std::string> expected;
        // Each line is used as a format with the id as its argument; one without %s comes out
        // unchanged. A literal percent sign in an expected line would have to be doubled.
        for (const std::string &line : c.lines)
            expected.push_back(string::format(line.c_str(), id.c_str()).c_str());
        EXPECT_EQ(lines, expected);
        // The table and the test each hold a reference on the job, so both must let go before the
        // step can end.
        table.removeEntry(step);
        release(step);
    }
}
}  // namespace
