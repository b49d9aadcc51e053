// A real execution daemon at the top of a step's tree (the order's
// machines this one, 127.0.0.5, 127.0.0.2 and 127.0.0.3: the last two are
// this machine's children, 127.0.0.5 stands beside it at the top): its own
// status and its children's reports (158) go to the job-queue daemon
// stand-in in one report once all are in; its children's accounting (160)
// joins its own at the step's end. A report the daemon must not act on (an unknown step, a
// sender outside the tree, a machine above the sender, an unknown machine,
// a record cut short) changes nothing, and the next report is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Status.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::StartdSite;
using standin::StartOrder;
using standin::StatusSink;
using standin::TreeReport;

constexpr long kWaitMs = 20000;
constexpr int kRunning = Status::STATUS_RUNNING;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TreeReportProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.debugFlags = "0x20000320001";
        site.configure();
        // Every machine of the tree runs an execution daemon; 127.0.0.4
        // does too, outside the step's tree.
        site.write("Tarv_admin",
                   "localhost: type = machine\n    alias = $(HOST)\n    prestarted_starters = 0\n"
                   "127.0.0.1: type = machine\n127.0.0.2: type = machine\n"
                   "127.0.0.3: type = machine\n127.0.0.4: type = machine\n"
                   "127.0.0.5: type = machine\n");
        ASSERT_TRUE(sink.listening());
        std::remove(site.log().c_str());
        daemon_ = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                             site.daemonEnv());
        ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port"))
            << readFile(site.log());
    }

    // Starts a step at the top of the tree whose starter runs script.
    std::string startStep(int job, const std::string &script,
                          std::vector<std::string> machines = {"localhost", "127.0.0.5",
                                                               "127.0.0.2", "127.0.0.3"},
                          int node = 0) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        order_ = order;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        standin::TreeOrder tree;
        tree.destinations = machines;
        tree.node = node;
        EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, tree), 1)
            << readFile(site.log());
        return id;
    }

    int send(TreeReport r) {
        if (r.stepId.empty()) r.stepId = standin::stepIdOf(order_);
        if (r.dispatchTime == 0) r.dispatchTime = order_.dispatchTime;
        return standin::sendTreeReport(site.streamPort(), r);
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- log\n" + readFile(site.log());
    }

    StartdSite site;
    StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
    std::unique_ptr<SiteProgram> daemon_;
    StartOrder order_;
};

TEST_F(TreeReportProcess, TheTopOfTheTreeReportsItsSubtreeOnceAndRefusesWhatIsNotItsOwn) {
    const std::string end = site.dir() + "/end";
    const std::string id = startStep(1, "state 4\nuntil " + end + "\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(
        site.log(), "Status update received from local node for step " + id + ". But not yet"))
        << all();
    EXPECT_EQ(standin::countLines(events(), "158 "), 0) << "the child has not reported yet";
    EXPECT_EQ(standin::countLines(events(), "63 " + id), 0) << "nothing goes flat";

    // Reports the daemon takes no action on, each refused or not answered;
    // nothing reaches the job-queue daemon.
    struct Bad {
        const char *name;
        TreeReport report;
        int answer;
        std::string line;
    } bad[] = {
        {"an unknown step", {158, "127.0.0.2", "localhost.99.0", 0, {{"127.0.0.2", kRunning}}},
         -1, "H_STATUS_RECEIVE: Could not find StartdStep for localhost.99.0 in reconstructed"},
        {"a sender outside the tree", {158, "127.0.0.4", "", 0, {{"127.0.0.4", kRunning}}}, -1,
         "Startd on 127.0.0.4 is not below this node in the step's tree."},
        {"a sender beside this node", {158, "127.0.0.5", "", 0, {{"127.0.0.5", kRunning}}}, -1,
         "Startd on 127.0.0.5 is not below this node in the step's tree."},
        {"another dispatch", {158, "127.0.0.2", "", 77, {{"127.0.0.2", kRunning}}}, -1,
         "does not match the step dispatch time"},
        {"a machine above the sender", {158, "127.0.0.2", "", 0, {{"localhost", kRunning}}}, 1,
         "Startd on 127.0.0.2 does not report for machine localhost"},
        {"a machine beside the sender", {158, "127.0.0.2", "", 0, {{"127.0.0.3", kRunning}}}, 1,
         "Startd on 127.0.0.2 does not report for machine 127.0.0.3"},
        {"a machine nobody knows", {158, "127.0.0.2", "", 0, {{"127.0.0.9", kRunning}}},
         standin::kNoReply, "H_STATUS_RECEIVE: Error receiving step " + id},
        {"a record cut short", {158, "127.0.0.2", "", 0, {}, true}, standin::kNoReply,
         "H_STATUS_RECEIVE: Error receiving step " + id},
        {"an unknown step's accounting",
         {160, "127.0.0.2", "localhost.99.0", 0, {{"127.0.0.2", kRunning}}}, -1,
         "H_ACCT_RECEIVE: Could not find StartdStep for localhost.99.0 in reconstructed"},
        {"accounting from outside the tree", {160, "127.0.0.4", "", 0, {{"127.0.0.4", kRunning}}},
         -1, "H_ACCT_RECEIVE: " + id + " Startd on 127.0.0.4 is not below this node"},
        {"accounting cut short", {160, "127.0.0.2", "", 0, {}, true}, standin::kNoReply,
         "H_ACCT_RECEIVE: Error receiving step " + id},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        const int before = standin::countLines(site.log(), b.line);
        EXPECT_EQ(send(b.report), b.answer) << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), b.line, before + 1)) << all();
    }
    EXPECT_EQ(standin::countLines(events(), "158 "), 0) << all();

    // The children's accounting waits for this machine's; their status,
    // each for itself, completes the collection. A second report of the
    // first child is merged and not counted.
    EXPECT_EQ(send({160, "127.0.0.2", "", 0, {{"127.0.0.2", kRunning}}}), 1);
    EXPECT_EQ(send({160, "127.0.0.3", "", 0, {{"127.0.0.3", kRunning}}}), 1);
    EXPECT_EQ(send({158, "127.0.0.2", "", 0, {{"127.0.0.2", Status::STATUS_STARTING}}}), 1);
    EXPECT_EQ(send({158, "127.0.0.2", "", 0, {{"127.0.0.2", kRunning}}}), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "Status update is received form a child (127.0.0.2) again."));
    EXPECT_EQ(standin::countLines(events(), "158 "), 0) << all();
    EXPECT_EQ(send({158, "127.0.0.3", "", 0, {{"127.0.0.3", kRunning}}}), 1);
    ASSERT_TRUE(standin::waitForLines(events(), "158 " + id)) << all();
    EXPECT_EQ(standin::countLines(events(), "158 " + id +
                                                " localhost=RUNNING 127.0.0.2=RUNNING "
                                                "127.0.0.3=RUNNING ack 1"),
              1)
        << all();
    // A child's next report opens a new collection, which waits for this
    // machine and the other child; this machine's end sends the accounting
    // at once.
    EXPECT_EQ(send({158, "127.0.0.2", "", 0, {{"127.0.0.2", kRunning}}}), 1);
    std::ofstream(end) << "";
    ASSERT_TRUE(standin::waitForLines(events(), "160 " + id)) << all();
    EXPECT_EQ(standin::countLines(events(), "160 " + id), 1) << all();
    // This machine's usage with its end, and each child's.
    for (const std::string &pair : {"160 " + id + " localhost=", std::string(" 127.0.0.2=1"),
                                    std::string(" 127.0.0.3=1")})
        EXPECT_EQ(standin::countLines(events(), pair), 1) << pair << "\n" << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id), 0) << all();
    EXPECT_EQ(standin::countLines(events(), " utime "), 0) << "no AcctUpdate (60)\n" << all();
    // The other child stays silent: the collection is forced out to the
    // job-queue daemon once it is 30 seconds old.
    EXPECT_TRUE(standin::waitForLines(
        events(), "158 " + id + " localhost=COMPLETED 127.0.0.2=RUNNING ack 1", 1, 60000))
        << all();
    EXPECT_EQ(standin::countLines(site.log(), "Forcing Hierarchical update " + id), 1) << all();
}

// A leaf whose parent does not take its report (the parent's address leads
// back to this daemon, which finds the sender outside its subtree and
// answers -1): the report goes to the job-queue daemon in the fall-back
// form; when that does not know the step either, the step is removed here.
TEST_F(TreeReportProcess, AReportTheParentRefusesGoesToTheJobQueueDaemon) {
    const std::string end = site.dir() + "/end";
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 2;
    const std::string id = standin::stepIdOf(order);
    sink.answer(id, "158", -1);
    startStep(2, "state 4\nuntil " + end + "\nexit 0\n", {"127.0.0.2", "127.0.0.5", "localhost"},
              2);
    ASSERT_TRUE(standin::waitForLines(site.log(), "H_STATUS_SEND: Status update to parent Startd at "
                                                  "(127.0.0.2)."))
        << all();
    ASSERT_TRUE(standin::waitForLines(events(), "158 " + id)) << all();
    EXPECT_EQ(standin::countLines(events(), "158 " + id + " localhost=RUNNING ack -1"), 1) << all();
    EXPECT_EQ(standin::countLines(site.log(), "H_STATUS_SEND: The Startd on 127.0.0.2, does not "
                                              "recognize job step " + id +
                                                  ". The status will be sent to Schedd on"),
              1)
        << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "H_STATUS_SEND: The Schedd on ")) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "The job step will be removed from this node."))
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id), 0) << all();
    std::ofstream(end) << "";
}

}  // namespace
