// Tree job commands through the real execution daemon: the starter
// stand-in records what the daemon carries on to it (SignalJob, Preempt,
// Unpreempt), and a command repeated before the step's status collection
// closes reaches the starter once.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using standin::SiteProgram;
using standin::StartdSite;
using standin::StartOrder;
using standin::StatusSink;

constexpr long kWaitMs = 20000;
constexpr int kKill = 53, kPreempt = 95, kResume = 96, kSignal = 219, kUnknown = 4242;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TreeJobCommandProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
        ASSERT_TRUE(sink.listening());
        daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                            site.daemonEnv());
        ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port")) << all();
    }
    void TearDown() override {
        if (!daemon) return;
        EXPECT_EQ(daemon->signal(SIGTERM), 0);
        daemon->exitCode(kWaitMs);
    }
    std::string startStep(int job, const std::string &script) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        return id;
    }
    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- starter\n" +
               readFile(site.starterEvents()) + "--- log\n" + readFile(site.log());
    }

    StartdSite site;
    StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
    std::unique_ptr<SiteProgram> daemon;
};

TEST_F(TreeJobCommandProcess, EachCommandReachesTheStarterOnceAndARepeatDoesNothing) {
    const int64_t dispatched = StartOrder{}.dispatchTime;
    const int port = site.streamPort();
    const int usr1 = SIGUSR1, kill9 = SIGKILL;
    struct Case {
        const char *name;
        int code;
        const int *value;
        int preempt;
        std::string expected;  // the starter's line, after the step id
        int times;             // the command is sent this often
    } cases[] = {
        {"a signal of the order's value", kSignal, &usr1, 0, " 10 219 2 1", 1},
        {"preempt with the windows given up", kPreempt, nullptr, 1, " 1", 1},
        {"resume", kResume, nullptr, 0, "", 1},
        {"kill with the order's signal, twice", kKill, &kill9, 0, " 9 53 2 1", 2},
    };
    const std::string id = startStep(1, "state 4\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < c.times; ++i)
            ASSERT_TRUE(standin::sendTreeCommand(port, id, c.code, dispatched, c.value, c.preempt));
        const char *kind = c.code == kPreempt ? "preempt " : c.code == kResume ? "unpreempt "
                                                                               : "signaljob ";
        EXPECT_TRUE(standin::waitForLines(site.starterEvents(), kind + id + c.expected)) << all();
        EXPECT_EQ(standin::countLines(site.starterEvents(), kind + id + c.expected), 1) << all();
    }
    // The repeated kill found its mark: the starter was told once.
    EXPECT_EQ(standin::countLines(site.log(), "Called kill_job(OK)"), 1) << all();
    // An unknown code changes nothing and the next request is served: a
    // signal after the kill finds the kill's mark and is not passed on.
    ASSERT_TRUE(standin::sendTreeCommand(port, id, kUnknown, dispatched));
    ASSERT_TRUE(standin::sendTreeCommand(port, id, kSignal, dispatched, &usr1));
    EXPECT_EQ(standin::countLines(site.starterEvents(), "signaljob "), 2) << all();
    EXPECT_EQ(standin::countLines(site.log(), "Called kill_job"), 1) << all();
}

TEST_F(TreeJobCommandProcess, CommandsForAStepThatIsNotHereAnswerNoData) {
    const int64_t dispatched = StartOrder{}.dispatchTime;
    const std::string unknown = "localhost.77.0";
    struct Case {
        int code;
        const char *line;
    } cases[] = {
        {kKill, "TERMINATE_JOB: Job localhost.77.0 can not be found"},
        {56, "H_VACATE_JOB: Step localhost.77.0 can not be found in the Starter table."},
        {89, "H_COMPLETE_JOB: Unable to locate job data for step "},
    };
    int failures = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(standin::sendTreeCommand(site.streamPort(), unknown, c.code, dispatched));
        EXPECT_TRUE(standin::waitForLines(site.log(), c.line)) << all();
        // The completion word 8 comes back as the machine's failure.
        EXPECT_TRUE(standin::waitForLines(events(), "102 " + unknown + " localhost 8", ++failures))
            << all();
    }
    EXPECT_EQ(standin::countLines(site.starterEvents(), "signaljob "), 0) << all();
}
}  // namespace
