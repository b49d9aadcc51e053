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
}  // namespace
