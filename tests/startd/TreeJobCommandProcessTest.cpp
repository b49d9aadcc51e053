// Tree job commands through the real execution daemon: the starter
// stand-in records what the daemon carries on to it (SignalJob, Preempt,
// Unpreempt, the master port and InitiateExec), a command repeated before
// the step's status collection closes reaches the starter once, and a
// message that does not decode changes nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/model/Element.h"
#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Types.h"
#include "runtime/net/RouteFlag.h"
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

// A message whose body does not decode is answered -1 and its connection
// closed; the step is left alone and the next message is served.
TEST_F(TreeJobCommandProcess, AMessageThatDoesNotDecodeChangesNothing) {
    const std::string id = startStep(1, "state 4\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    const int64_t dispatched = StartOrder{}.dispatchTime;
    // The header up to the destinations' count, then the count and node.
    auto head = [](ZqStream &c, int count, int node) {
        string originator("localhost");
        int from = ZQ_ROUTE_SCHEDD, to = ZQ_ROUTE_STARTD, flag = 0, fanout = 2;
        return c.route(originator) && c.route(from) && c.route(to) && c.route(flag) &&
               c.route(fanout) && c.route(node) && c.route(count);
    };
    auto toHere = [&](ZqStream &c) {
        string machine("localhost");
        return head(c, 1, 0) && c.route(machine);
    };
    // A kill of the running step, all of it but the end of its fields.
    auto cutKill = [&](ZqStream &c) {
        auto *kill = HierJobCmd::createHierJobCmd();
        kill->stepId = id.c_str();
        kill->command = kKill;
        kill->dispatchTime = dispatched;
        int type = ZQ_TYPE_HIER_JOB_CMD;
        bool written = toHere(c) && c.route(type) && kill->encode(c);
        kill->deallocate();
        return written;
    };
    struct Case {
        const char *name;
        std::function<bool(ZqStream &)> body;
    } cases[] = {
        {"a record that ends inside the header",
         [](ZqStream &c) {
             string originator("localhost");
             return c.route(originator) != 0;
         }},
        {"more destinations than a tree has, none sent",
         [&](ZqStream &c) { return head(c, 100001, 0); }},
        {"a node outside its destinations",
         [&](ZqStream &c) {
             string machine("localhost");
             return head(c, 1, 3) && c.route(machine);
         }},
        {"a payload that is not a hierarchical one",
         [&](ZqStream &c) {
             Element *number = Element::allocate_int(kKill);
             bool written = toHere(c) && c.route(number);
             number->deallocate();
             return written;
         }},
        {"a payload of no known type",
         [&](ZqStream &c) {
             int type = 987654;
             return toHere(c) && c.route(type) && c.route(type);
         }},
        {"a kill cut short", cutKill},
    };
    int refused = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        standin::CommuniqueReply reply = standin::sendCommuniqueBody(site.streamPort(), c.body);
        EXPECT_EQ(reply.answer, -1) << all();
        EXPECT_TRUE(reply.closed) << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), "A hierarchical communique could not be read",
                                          ++refused))
            << all();
    }
    EXPECT_EQ(standin::countLines(site.log(), "H_JOBCMD: received transaction"), 0) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "signaljob "), 0) << all();
    // The next message is served: the step still runs and takes a signal.
    const int usr1 = SIGUSR1;
    ASSERT_TRUE(standin::sendTreeCommand(site.streamPort(), id, kSignal, dispatched, &usr1));
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "signaljob " + id + " 10 219 2 1"))
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " "), 1) << all();
}

// The master task's port reaches the step's starter down the tree; the
// start of its executable (InitiateExec) only from the step's own
// job-queue daemon, answered 1 for a step here and -1 for one that is not.
TEST_F(TreeJobCommandProcess, MasterPortAndInitiateExecReachTheStarter) {
    const std::string id = startStep(1, "state 4\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(standin::sendMasterPort(site.streamPort(), id, 4711, "localhost")) << all();
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "masterport " + id + " 4711 localhost"))
        << all();
    // A port for a step that is not here is taken and goes nowhere.
    ASSERT_TRUE(standin::sendMasterPort(site.streamPort(), "localhost.77.0", 4712, "localhost"));
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "H_SENDPORT: Unable to locate job data for step localhost.77.0"))
        << all();

    struct Case {
        const char *name;
        const char *from;
        std::string step;
        int answer;
        int starterLines;  // initiateexec lines at the starter after it
    } cases[] = {
        {"from another machine", "127.0.0.2", id, standin::kNoReply, 0},
        {"for a step that is not here", "127.0.0.1", "localhost.77.0", -1, 0},
        {"from the step's job-queue daemon", "127.0.0.1", id, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(standin::sendInitiateExec(site.streamPort(), c.step, c.from), c.answer) << all();
        if (c.starterLines) {
            EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "initiateexec " + id,
                                              c.starterLines))
                << all();
        }
        EXPECT_EQ(standin::countLines(site.starterEvents(), "initiateexec "), c.starterLines)
            << all();
    }
    EXPECT_EQ(standin::countLines(site.log(), "is not the job-queue daemon of step " + id), 1)
        << all();
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "EXEC_START: Unable to locate job data for step localhost.77.0"))
        << all();
}

// Removal of a step the job-queue daemon does not know (161): only of the
// dispatch the order names.
TEST_F(TreeJobCommandProcess, ARemoveOrderEndsOnlyTheDispatchItNames) {
    constexpr int kRemoveStep = 161;
    const int64_t dispatched = StartOrder{}.dispatchTime;
    const std::string id = startStep(1, "state 4\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();

    ASSERT_TRUE(standin::sendTreeCommand(site.streamPort(), id, kRemoveStep, dispatched - 1));
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "H_REMOVE_STEP: Unable to locate job data for step " + id + " dispatched at"))
        << all();
    EXPECT_EQ(standin::countLines(site.log(), "Called kill_job"), 0) << all();

    ASSERT_TRUE(standin::sendTreeCommand(site.streamPort(), id, kRemoveStep, dispatched));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Deleting active job " + id)) << all();
    EXPECT_EQ(standin::countLines(site.log(), "Called kill_job(NOT_OK)"), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " VACATED")) << all();
}
}  // namespace
