// The starter table's walk and display over steps entered as acceptance
// enters them: each step in a job of its own, the table holding one
// reference on it.
#include "startd/StarterTable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/model/Job.h"
#include "startd/StartdStep.h"
#include "testing/LogCapture.h"

namespace {
constexpr const char *kLabel = "StarterTableTest";

class StarterTableWalk : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            Job *job = Job::createNew(kLabel);
            auto *step = new StartdStep(0);
            step->setId(string::format("node.%d.0", i + 1));
            step->setStarterPid(100 + i);
            step->setJobKey(-1);
            job->addStep(step);
            ASSERT_EQ(table.addEntry(step), 1);
            steps.push_back(step);
        }
    }
    void TearDown() override {
        for (StartdStep *step : steps) {
            table.removeEntry(step);
            step->job()->rel_ref(kLabel);
        }
    }
    std::vector<int> counts() const {
        std::vector<int> out;
        for (StartdStep *step : steps) out.push_back(step->job()->refCount());
        return out;
    }

    StarterTable table;
    std::vector<StartdStep *> steps;
};

// Stops where its answer is 0, after the steps before it.
struct StopAt : StarterTable::StepFunctor {
    explicit StopAt(int stopPid) : pid(stopPid) {}
    int operator()(StartdStep *step) override {
        visited.push_back(step->starterPid());
        return step->starterPid() == pid ? 0 : 1;
    }
    int pid;
    std::vector<int> visited;
};

TEST_F(StarterTableWalk, StopsAtTheStepItsFunctorRefusesAndHandsItOverWithAReference) {
    const std::vector<int> before = counts();
    StopAt stop(101);
    StartdStep *found = table.traverse(stop);
    ASSERT_EQ(found, steps[1]);
    EXPECT_EQ(stop.visited, (std::vector<int>{100, 101}));
    // Only the step answered carries a reference more: the caller's.
    EXPECT_EQ(counts(), (std::vector<int>{before[0], before[1] + 1, before[2]}));
    StartdStep::rel_ref(found, kLabel);
    EXPECT_EQ(counts(), before);
}

TEST_F(StarterTableWalk, AWalkThatNeverStopsAnswersNullAndLeavesEveryCountAsItWas) {
    const std::vector<int> before = counts();
    StopAt none(0);
    EXPECT_EQ(table.traverse(none), nullptr);
    EXPECT_EQ(none.visited, (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(counts(), before);
    // The look-up by starter goes through the walk.
    StartdStep *byStarter = table.findByStarter(102, kLabel);
    EXPECT_EQ(byStarter, steps[2]);
    StartdStep::rel_ref(byStarter, kLabel);
    EXPECT_EQ(counts(), before);
}

TEST_F(StarterTableWalk, TheDisplayLogsEachStepAndAnEmptyTableOnlyItsTitle) {
    {
        LogCapture log(1);
        table.display_table();
        ASSERT_EQ(log.lines().size(), 4u);
        EXPECT_EQ(log.lines()[0], "Starter Table: \n");
        // No job-queue daemon named in the job: "None".
        const std::string second = log.lines()[2];
        EXPECT_EQ(second.rfind("StarterPid = 101, ClientMachine = None, user = , State = ", 0),
                  0u)
            << second;
        EXPECT_NE(second.find(", sid = node.2.0, StateTimer = "), std::string::npos) << second;
    }
    StarterTable empty;
    LogCapture log(1);
    empty.display_table();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Starter Table: \n"}));
}

// The daemon-wide state bits: a start is refused while any is set, the
// first set in the order Suspend, Flush, Drain named; the pool starts
// nothing while drained or flushed.
TEST(StarterTableState, EachBitRefusesAStartAndTheFirstInOrderIsNamed) {
    using T = StarterTable;
    const struct {
        int bits;
        const char *line;  // null: the start may go on
        const char *shown;
    } cases[] = {
        {0, nullptr, "Idle"},
        {T::STARTD_DRAINED, "JOB_START: Machine is Drained. Job refused.\n", "Drain"},
        {T::STARTD_FLUSHED, "JOB_START: Machine is Flushed. Job refused.\n", "Flush"},
        {T::STARTD_SUSPENDED, "JOB_START: Machine is Suspended. Job refused.\n", "Suspend"},
        {T::STARTD_FLUSHED | T::STARTD_DRAINED, "JOB_START: Machine is Flushed. Job refused.\n",
         "Flush"},
        {T::STARTD_SUSPENDED | T::STARTD_DRAINED, "JOB_START: Machine is Suspended. Job refused.\n",
         "Suspend"},
    };
    for (const auto &c : cases) {
        StarterTable table;
        if (c.bits) {
            EXPECT_FALSE(table.setGlobalStatus(c.bits));
        }
        LogCapture log(1);
        EXPECT_EQ(table.startdStateOk(), c.line ? 0 : 1) << c.bits;
        if (c.line) {
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(log.lines().empty());
        }
        string shown("Idle");
        table.getGlobalStateInfo(shown);
        EXPECT_STREQ(shown.c_str(), c.shown) << c.bits;
    }
    // Setting a bit again answers that it was set.
    StarterTable table;
    EXPECT_FALSE(table.setGlobalStatus(T::STARTD_DRAINED));
    EXPECT_TRUE(table.setGlobalStatus(T::STARTD_DRAINED));
    EXPECT_EQ(table.globalStatus(), T::STARTD_DRAINED);
}

TEST(StarterTableState, ThePoolStartsNothingWhileDrainedOrFlushed) {
    for (int bits : {StarterTable::STARTD_DRAINED, StarterTable::STARTD_FLUSHED}) {
        StarterTable table;
        table.setGlobalStatus(bits);
        LogCapture log(0x100000);
        // No daemon is needed: the check comes before the pool's limits.
        table.updatePrestarters(StarterTable::POST_UPDATE);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{
                      "The Startd is Drain  or Flush state. No Prestarted Starters started.\n"})
            << bits;
    }
}

// The HIC list holds one reference per step; a look-up adds the caller's,
// a removal drops the list's, and the table's end drops what is left.
TEST(StarterTableHic, TheListHoldsAReferencePerStepAndLooksUpByItsId) {
    Job *job = Job::createNew(kLabel);
    StartdStep *steps[2];
    for (int i = 0; i < 2; ++i) {
        steps[i] = new StartdStep(0);
        steps[i]->setId(string::format("node.9.%d", i));
        job->addStep(steps[i]);
    }
    const int base = job->refCount();
    {
        StarterTable table;
        table.addHicEntry(steps[0]);
        table.addHicEntry(steps[1]);
        EXPECT_EQ(job->refCount(), base + 2);
        {
            LogCapture log(32);
            EXPECT_EQ(table.getHicEntry(string("node.9.7"), kLabel), nullptr);
            // Not found: the lock is let go all the same.
            EXPECT_EQ(log.lines(),
                      (std::vector<std::string>{
                          "StarterTableTest: Attempting to lock Hic table for write, value = 1\n",
                          "StarterTableTest: Got Hic table write lock, value = 0\n",
                          "StarterTableTest: Releasing lock on Hic table, value = 0\n"}));
        }
        StartdStep *found = table.getHicEntry(string("node.9.1"), kLabel);
        EXPECT_EQ(found, steps[1]);
        EXPECT_EQ(job->refCount(), base + 3);
        StartdStep::rel_ref(found, kLabel);

        table.removeHicEntry(steps[1]);
        EXPECT_EQ(job->refCount(), base + 1);
        EXPECT_EQ(table.getHicEntry(string("node.9.1"), kLabel), nullptr);
        // A step no longer listed is left alone.
        table.removeHicEntry(steps[1]);
        EXPECT_EQ(job->refCount(), base + 1);
        // The active steps are another list.
        EXPECT_EQ(table.getEntry(string("node.9.0"), kLabel), nullptr);
    }
    EXPECT_EQ(job->refCount(), base);
    job->rel_ref(kLabel);
}
}  // namespace
