// The network tables of parallel steps on a real execution daemon with a
// software switch adapter (sw0: network 5, adapter id 1, four windows,
// its loaded tables recorded under execute/switch_tables) that the
// aggregate adapter of network 5 hands its windows out from: a step alone
// loads its tables at once and has them back after a restart; the top of
// a two-node tree loads the complete table once its child's partial table
// came, and refuses a table it must not act on; a middle node passes
// tables up and down and keeps them over a restart; a step without the
// windows it needs (27) or whose table cannot be loaded (10) is rejected.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/JobStartStandin.h"
#include "testing/NetworkTableStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::NetworkTableShape;
using standin::SiteProgram;
using standin::StartOrder;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class NetworkTableProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.debugFlags = "0x20000320001";
        ASSERT_TRUE(sink.listening());
    }

    void configure(int windows) {
        site.configure();
        site.write("Tarv_admin",
                   "localhost: type = machine\n    alias = $(HOST)\n    prestarted_starters = 0\n"
                   "    adapter_stanzas = sw0 agg0\n"
                   "127.0.0.1: type = machine\n127.0.0.2: type = machine\n"
                   "127.0.0.3: type = machine\n127.0.0.4: type = machine\n"
                   "127.0.0.5: type = machine\n127.0.0.6: type = machine\n"
                   "127.0.0.7: type = machine\n"
                   "sw0: type = adapter\n    adapter_type = switch\n    network_id = 5\n"
                   "    switch_node_number = 1\n    adapter_windows = " +
                       std::to_string(windows) +
                       "\nagg0: type = adapter\n    adapter_type = aggregate\n    network_id = 5\n"
                       "    member_adapters = sw0\n");
    }

    std::unique_ptr<SiteProgram> startDaemon() {
        auto d = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                            site.daemonEnv());
        EXPECT_TRUE(standin::waitForLines(site.log(), "Listening on stream port",
                                          ++daemonStarts_))
            << readFile(site.log());
        return d;
    }

    // A step of job number job whose tasks are given per machine, with one
    // network usage of instances tables, sent as a start order down the
    // tree of machines to this machine (node node of it).
    std::string startStep(int job, std::vector<std::pair<std::string, std::vector<int>>> tasks,
                          int instances, std::vector<std::string> machines = {"localhost"},
                          int node = 0) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        order.jobKey = 40 + job;
        order.parallelTasks = std::move(tasks);
        StartOrder::Network usage;
        usage.instances = instances;
        order.networks = {usage};
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, "state 4\nwait\n");
        standin::TreeOrder tree;
        tree.destinations = machines;
        tree.node = node;
        EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, tree), 1)
            << readFile(site.log());
        return id;
    }

    std::string record(const std::string &id, int sequence) const {
        return readFile(site.execute() + "/switch_tables/sw0." + id + ".3." +
                        std::to_string(sequence));
    }
    // Waits for the record of the step's table to hold text.
    bool recorded(const std::string &id, int sequence, const std::string &text) const {
        for (int i = 0; i < 400; ++i) {
            if (record(id, sequence) == text) return true;
            usleep(50000);
        }
        return false;
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- log\n" + readFile(site.log());
    }

    standin::StartdSite site;
    standin::StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
    int daemonStarts_ = 0;
};

TEST_F(NetworkTableProcess, AStepAloneLoadsItsTablesAtOnceAndHasThemBackAfterARestart) {
    configure(4);
    auto first = startDaemon();
    const std::string id = startStep(1, {{"localhost", {0, 1}}}, 2);
    // One table per instance, a window per task in each (a task's windows
    // are handed out together).
    EXPECT_TRUE(recorded(id, 0, "task 0 window 0 adapter 1\ntask 1 window 2 adapter 1\n"))
        << all();
    EXPECT_TRUE(recorded(id, 1, "task 0 window 1 adapter 1\ntask 1 window 3 adapter 1\n"))
        << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(first->killHard(kWaitMs));

    auto second = startDaemon();
    EXPECT_TRUE(standin::waitForLines(site.log(), "The network tables size 2.")) << all();
    // The restored tables hold all four windows again: a new step gets none.
    const std::string next = startStep(2, {{"localhost", {0}}}, 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + next + " REJECTED")) << all();
    EXPECT_EQ(standin::countLines(events(), "Startd could not allocate the adapter windows."), 1)
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REJECTED"), 0) << all();
}

TEST_F(NetworkTableProcess, TheTopOfATreeLoadsTheCompleteTableOnceItsChildsTableCame) {
    configure(4);
    auto daemon = startDaemon();
    const std::string id =
        startStep(3, {{"localhost", {0, 1}}, {"127.0.0.2", {2, 3}}}, 1, {"localhost", "127.0.0.2"});
    ASSERT_TRUE(standin::waitForLines(site.log(), "The local Network tables would be processed"))
        << all();
    NetworkTableShape child;
    child.stepId = id;
    child.jobKey = 43;
    child.rows = {{2, 0, 2}, {3, 1, 2}};
    struct Refused {
        const char *name;
        NetworkTableShape shape;
    };
    std::vector<Refused> refused = {
        {"from a machine outside the step's tree", child},
        {"for a step this node does not have", child},
        {"with a row of a task the step does not have", child},
        {"cut short", child},
    };
    // Windows of its own, which would show in the complete table.
    refused[0].shape.from = "127.0.0.4";
    refused[0].shape.rows = {{2, 5, 2}, {3, 6, 2}};
    refused[1].shape.stepId = "localhost.99.0";
    refused[2].shape.rows.push_back({9, 2, 2});
    refused[3].shape.truncated = true;
    for (const Refused &r : refused)
        EXPECT_NE(standin::sendNetworkTable(site.streamPort(), r.shape), 1) << r.name;
    // Nothing of those was merged: the complete table is only the two nodes'.
    EXPECT_EQ(standin::sendNetworkTable(site.streamPort(), child), 1) << all();
    EXPECT_TRUE(recorded(id, 0,
                         "task 0 window 0 adapter 1\ntask 1 window 1 adapter 1\n"
                         "task 2 window 0 adapter 2\ntask 3 window 1 adapter 2\n"))
        << all();
    // This node's own table went down to the child once the child spoke.
    EXPECT_TRUE(standin::waitForLines(site.log(), "NTBL: Routing Network Table to 127.0.0.2"))
        << all();
}

// A middle node of a seven-node tree (this machine is node 2: its parent
// 127.0.0.2, its child 127.0.0.7): its child's table completes the
// subtree's partial table, which goes up; the parent's table of the other
// tasks goes down to the child and completes the table here. A restart
// takes the loaded local table back.
TEST_F(NetworkTableProcess, AMiddleNodePassesTablesUpAndDownAndKeepsThemOverARestart) {
    configure(4);
    auto first = startDaemon();
    const std::string id = startStep(
        6,
        {{"127.0.0.2", {0}}, {"127.0.0.3", {1}}, {"localhost", {2, 3}}, {"127.0.0.4", {4}},
         {"127.0.0.5", {5}}, {"127.0.0.6", {6}}, {"127.0.0.7", {7}}},
        1,
        {"127.0.0.2", "127.0.0.3", "localhost", "127.0.0.4", "127.0.0.5", "127.0.0.6",
         "127.0.0.7"},
        2);
    ASSERT_TRUE(standin::waitForLines(site.log(), "The local Network tables would be processed"))
        << all();
    NetworkTableShape child;
    child.from = "127.0.0.7";
    child.stepId = id;
    child.jobKey = 46;
    child.rows = {{7, 0, 17}};
    ASSERT_EQ(standin::sendNetworkTable(site.streamPort(), child), 1) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "The complete Partial Network table is being sent "
                                                  "to parent (127.0.0.2)"))
        << all();
    NetworkTableShape parent = child;
    parent.from = "127.0.0.2";
    parent.rows = {{0, 0, 10}, {1, 0, 11}, {4, 0, 14}, {5, 0, 15}, {6, 0, 16}};
    ASSERT_EQ(standin::sendNetworkTable(site.streamPort(), parent), 1) << all();
    const std::string complete =
        "task 0 window 0 adapter 10\ntask 1 window 0 adapter 11\ntask 2 window 0 adapter 1\n"
        "task 3 window 1 adapter 1\ntask 4 window 0 adapter 14\ntask 5 window 0 adapter 15\n"
        "task 6 window 0 adapter 16\ntask 7 window 0 adapter 17\n";
    EXPECT_TRUE(recorded(id, 0, complete)) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Network Table would be sent to child 127.0.0.7"))
        << all();

    ASSERT_TRUE(first->killHard(kWaitMs));
    auto second = startDaemon();
    EXPECT_TRUE(standin::waitForLines(site.log(), "The network tables size 1.")) << all();
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "ping " + id)) << all();
    EXPECT_EQ(standin::countLines(site.log(), "no table is restored"), 0) << all();
    EXPECT_EQ(record(id, 0), complete) << all();
}

TEST_F(NetworkTableProcess, AStepWithoutItsWindowsIsRejectedWith27) {
    configure(1);
    auto daemon = startDaemon();
    const std::string id = startStep(4, {{"localhost", {0, 1}}}, 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REJECTED")) << all();
    EXPECT_EQ(standin::countLines(events(), "Startd could not allocate the adapter windows."), 1)
        << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), id), 0) << "no starter for it";
}

TEST_F(NetworkTableProcess, ATableThatCannotBeLoadedRejectsTheStepWith10) {
    configure(4);
    auto daemon = startDaemon();
    // The adapter cannot record its table where a file stands.
    std::ofstream(site.execute() + "/switch_tables") << "in the way";
    const std::string id = startStep(5, {{"localhost", {0}}}, 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REJECTED")) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "Startd could not load the adapter windows. cannot "))
        << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Load switch table failed for step " + id))
        << all();
}
}  // namespace
