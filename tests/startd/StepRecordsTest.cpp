// A step rebuilt from the records of its status file: which records must
// be there, which may be missing, and what comes back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/store/StatusFile.h"
#include "startd/StartdStep.h"

namespace {
// Each table row writes a complete status file, alters it in one way and has a new StartdStep
// rebuild itself from it through reconstructFor. The row's flag is both the return value expected
// and the switch for the checks on restored values. Those checks repeat the numbers and strings
// stored by writeAll, so the two must change together.
constexpr const char *kLabel = "int StartdStep::reconstruct(const string&, const string&)";
const string kHost("node1.example.com");
const string kStep("node1.example.com.12.0");

class StepRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the six X characters in place.
        char name[] = "/tmp/step-records-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = string(name);
        Machine::add_machine(kHost);
    }
    void TearDown() override {
        std::string command = std::string("rm -rf '") + dir.c_str() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // Every record a step's file holds once it is accepted and running.
    void writeAll(StatusFile &f) {
        ASSERT_EQ(f.create(), 0);
        Status s;
        s.state(Status::STATUS_RUNNING);
        ASSERT_EQ(s.saveStatus(f), 0);
        ASSERT_EQ(f.saveString(105, string("small")), 0);
        ASSERT_EQ(f.saveString(107, kHost), 0);
        ASSERT_EQ(f.saveString(108, string()), 0);
        ASSERT_EQ(f.saveInt(0, 0), 0);
        // Record 15 comes back as the soft limit and 14 as the hard one; the differing values 50
        // and 100 would expose a swap.
        ASSERT_EQ(f.saveInt64(15, 50), 0);
        ASSERT_EQ(f.saveInt64(14, 100), 0);
        ASSERT_EQ(f.saveInt(6, 4242), 0);
        ASSERT_EQ(f.saveInt(13, 1), 0);
        ASSERT_EQ(f.saveInt(24, 7), 0);
        ASSERT_EQ(f.saveInt64(18, 1000), 0);
        // Covers 19 to 22, so it includes record 21, without which the rebuild must return 0.
        for (int item = 19; item <= 22; ++item) ASSERT_EQ(f.saveInt(item, 0), 0);
        // The same six items that one row removes while still expecting a rebuild; keep both lists
        // alike.
        for (int item : {23, 26, 27, 28, 29, 30}) ASSERT_EQ(f.saveInt(item, 0), 0);
        ASSERT_EQ(f.saveString(109, string()), 0);
    }

    string dir;
};

TEST_F(StepRecords, WhatARebuildNeedsAndWhatItRestores) {
    struct Case {
        const char *name;
        std::function<void(StatusFile &)> change;
        int rebuilt;
    } cases[] = {
        {"every record", [](StatusFile &) {}, 1},
        {"without the later records",
         [](StatusFile &f) {
             for (int item : {23, 26, 27, 28, 29, 30}) f.remove(item);
         },
         1},
        {"without the dispatch time", [](StatusFile &f) { f.remove(18); }, 0},
        {"without a checkpoint record", [](StatusFile &f) { f.remove(21); }, 0},
        {"without this machine's status", [](StatusFile &f) { f.remove(1); }, 0},
        {"a damaged status", [](StatusFile &f) { f.saveBytes(1, "garbage", 7); }, 0},
        {"a record of another kind", [](StatusFile &f) { f.saveString(0, string("root")); }, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StatusFile file(dir, kStep);
        // Every row uses the same directory and step, hence the same path, so the previous row's
        // file is cleared first. The first row finds none, and the result is ignored.
        std::remove(file.path().c_str());
        writeAll(file);
        // Runs after writeAll so that it alters finished records: record 0, for example, turns
        // from the integer 0 into a string.
        c.change(file);
        auto *step = new StartdStep(StartdStep::SF_RECONSTRUCTED);
        EXPECT_EQ(step->reconstructFor(file.path(), dir, kHost), c.rebuilt);
        ASSERT_NE(step->job(), nullptr);
        // The step id and job-queue host are expected even when the rebuild returns 0.
        EXPECT_EQ(step->id(), kStep);
        EXPECT_EQ(step->job()->scheddHost(), kHost);
        if (c.rebuilt) {
            EXPECT_EQ(step->taskCpuSoftLimit(), 50);
            EXPECT_EQ(step->taskCpuHardLimit(), 100);
            EXPECT_EQ(step->starterPid(), 4242);
            EXPECT_EQ(step->dispatchTime(), 1000);
            EXPECT_EQ(step->jobKey(), 7);
            EXPECT_EQ(step->className(), string("small"));
            // No record holds this text in the rows that rebuild; record 0 holds only the number
            // 0.
            EXPECT_EQ(step->userName(), string("root"));
            ASSERT_NE(step->localStatus(), nullptr);
            EXPECT_EQ(step->localStatus()->state(), Status::STATUS_RUNNING);
            EXPECT_FALSE(step->isTerminated());
        }
        StartdStep::rel_ref(step, kLabel);
    }
}
}  // namespace
