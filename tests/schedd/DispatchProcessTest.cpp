// Step dispatch against the real daemon: the central manager's JobStart
// (3) from its own address, the start order down a tree of execution-daemon
// stand-ins (one process per loopback address), the failures that come
// back, and the verification a pending step gets after a restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ManagerStandin.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::StartdNode;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
constexpr int kJobStart = 3;
constexpr int kNoAnswer = -1000;
const char *const kNodes[] = {"127.0.0.10", "127.0.0.11", "127.0.0.12", "127.0.0.13",
                              "127.0.0.14", "127.0.0.15", "127.0.0.16"};

// What the central manager sends with a start order.
struct Dispatch {
    std::vector<std::string> machines;
    std::string master;  // the master task's machine; the first machine when empty
    int64_t dispatchTime = 5000;
    int flags = 0;       // the step's flag word
    bool garbled = false;  // the step record is cut short
};

// The site: the daemon, the central manager's stand-in on its address and
// the execution daemons' port the stand-in nodes listen on.
class DispatchSite {
  public:
    DispatchSite() : site("dispatch") {
        std::string admin = std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                            standin::kSiteCmAddress + ": type = machine\n127.0.0.1: type = machine\n";
        for (const char *n : kNodes) admin += std::string(n) + ": type = machine\n";
        site.write("Tarv_admin", admin);
        site.configure("STARTD_STREAM_PORT = " + std::to_string(startdPort.port()) + "\n",
                       "0x320088");
        cm = std::make_unique<SiteProgram>(
            CM_STANDIN, std::vector<string>{"cm_standin", standin::kSiteCmAddress,
                                            std::to_string(site.negotiatorPort()).c_str(),
                                            std::to_string(site.collectorPort()).c_str(),
                                            cmEvents().c_str()});
        ok = site.ready() && startdPort.port() > 0 &&
             standin::waitForLines(cmEvents(), "ready") && start();
    }

    bool start() {
        daemon = standin::startScheddOn(TARV_SCHEDD, site);
        return standin::waitUntilAnswering(site, kWaitMs);
    }

    std::string cmEvents() const { return site.dir() + "/cm-events"; }

    std::unique_ptr<StartdNode> node(const char *address, const std::string &mode = "take") {
        standin::StartdNodeShape shape;
        shape.address = address;
        shape.port = startdPort.port();
        shape.scheddPort = site.streamPort();
        shape.mode = mode;
        shape.machines.assign(std::begin(kNodes), std::end(kNodes));
        auto n = std::make_unique<StartdNode>(STARTD_STANDIN, shape);
        EXPECT_TRUE(n->ready()) << address;
        return n;
    }

    // Submits a job of one step; the step's id, empty when it was not stored.
    std::string submitStep() {
        standin::JobShape shape;
        passwd *pw = getpwuid(geteuid());
        shape.owner = pw ? pw->pw_name : "root";
        shape.executableSizes = {256};
        shape.jcfSize = 0;
        standin::JobNumber number;
        if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
        return number.host + "." + std::to_string(number.number) + ".0";
    }

    // JobStart as the central manager (or as the machine of address from);
    // the daemon's answer. cutShort sends the header and part of the id only.
    int jobStart(const std::string &stepId, const Dispatch &d,
                 const char *from = standin::kSiteCmAddress, bool cutShort = false) {
        int error = 0;
        auto c = standin::connectFrom(from, "127.0.0.1", site.streamPort(), &error);
        if (!c) return kNoAnswer;
        Step *step = Step::createStep();
        step->get_ref("test");
        step->setId(string(stepId.c_str()));
        step->setDispatchTime(d.dispatchTime);
        step->setFlags(d.flags);
        step->stepVars().iwd = "/tmp";
        auto *node = new Node;
        auto *task = new Task;
        task->type = Task::MASTER;
        task->executable = "/bin/true";
        for (const std::string &m : d.machines) {
            Step::MachineStatusList::cursor_t at = nullptr;
            step->machineList().insert_last(Machine::add_machine(string(m.c_str())), at);
        }
        std::string master = d.master.empty() && !d.machines.empty() ? d.machines[0] : d.master;
        if (!master.empty()) {
            auto *instance = new TaskInstance;
            instance->setMachine(Machine::add_machine(string(master.c_str())));
            task->instances.append(instance);
        }
        node->tasks.append(task);
        step->nodes().append(node);
        string id(stepId.c_str());
        Element *element = step;
        bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD,
                                                                kJobStart),
                                            Machine::kProtocolVersion);
        if (sent && cutShort) {
            int length = 40;  // a string of 40 bytes announced, none follows
            c->route(length);
            c->endofrecord(1);
            ::shutdown(c->get_fd(), SHUT_WR);
            step->rel_ref("test");
            int answer = 0;
            c->decode();
            return c->skiprecord() && c->route(answer) ? answer : kNoAnswer;
        }
        sent = sent && c->route(id);
        if (sent && d.garbled) {
            int type = 12345, junk = 7;  // no element of that type
            sent = c->route(type) && c->route(junk);
        } else if (sent) {
            sent = c->route(element);
        }
        sent = sent && c->endofrecord(1);
        step->rel_ref("test");
        if (!sent) return kNoAnswer;
        int answer = 0;
        c->decode();
        if (!c->skiprecord() || !c->route(answer)) return kNoAnswer;
        return answer;
    }

    // HierarchicalFailure (102) as the machine of address from: a start
    // order of stepId whose failed destinations are failed (name, code).
    int failureReport(const char *from, const std::string &stepId,
                      const std::vector<std::pair<std::string, int>> &failed) {
        int error = 0;
        auto c = standin::connectFrom(from, "127.0.0.1", site.streamPort(), &error);
        if (!c) return kNoAnswer;
        JobStartOrder *order = JobStartOrder::createJobStartOrder(1);
        order->get_ref("test");
        order->stepId = string(stepId.c_str());
        for (const auto &[name, code] : failed) order->addErrorMachine(string(name.c_str()), code);
        Element *element = order;
        bool sent = Connection::writeHeader(
                        *c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD,
                                            HierarchicalCommunique::kFailure),
                        Machine::kProtocolVersion) &&
                    c->route(element) && c->endofrecord(1);
        order->rel_ref("test");
        int answer = 0;
        c->decode();
        if (!sent || !c->skiprecord() || !c->route(answer)) return kNoAnswer;
        return answer;
    }

    SubmitSite site;
    standin::ReservedPort startdPort;
    std::unique_ptr<SiteProgram> cm;
    std::unique_ptr<SiteProgram> daemon;
    bool ok = false;
};

TEST(DispatchProcess, AStartedStepIsOrderedOnceAndVerifiedAfterARestart) {
    DispatchSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNodes[0]);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    const std::string job = id.substr(0, id.rfind('.'));

    EXPECT_EQ(s.jobStart(id, {{kNodes[0]}}), 1);
    ASSERT_TRUE(node->waitFor("order " + id + " " + job));
    EXPECT_EQ(node->count("order "), 1);
    // The step is pending now: a second order for it resets the central
    // manager's view and changes nothing.
    EXPECT_EQ(s.jobStart(id, {{kNodes[0]}}), -1);
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "negotiator 22"));
    EXPECT_EQ(node->count("order "), 1);

    // Killed and started again, the daemon reads the step back as pending
    // and asks its machine for the step's real state.
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "doScanQueueJob: Step " + id + " is marked"));
    EXPECT_EQ(standin::countLines(s.site.log(),
                                  "doScanQueueJob: Step " + id + " is marked " +
                                      Step::stateName(Step::STATE_PENDING)),
              1);
    EXPECT_TRUE(node->waitFor("command 55 " + id + " 5000 [] none"));
}

TEST(DispatchProcess, ATreeOfStandInsReachesEveryLiveNodeAndRejectsOnlyOnADownOne) {
    DispatchSite s;
    ASSERT_TRUE(s.ok);
    struct Case {
        const char *name;
        std::set<int> down;
        std::set<int> refusing;
    } cases[] = {
        {"all take", {}, {}},
        // Node 1 is an inner node: the root takes its children (4, 5) over.
        {"inner node down", {1}, {}},
        {"one refuses, one leaf down", {6}, {2}},
        {"two refuse", {}, {0, 3}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, std::unique_ptr<StartdNode>> nodes;
        for (int i = 0; i < 7; ++i)
            if (!c.down.count(i))
                nodes[i] = s.node(kNodes[i], c.refusing.count(i) ? "refuse" : "take");
        const std::string id = s.submitStep();
        ASSERT_FALSE(id.empty());
        Dispatch d;
        d.machines.assign(std::begin(kNodes), std::end(kNodes));
        EXPECT_EQ(s.jobStart(id, d), 1);
        for (auto &[i, n] : nodes) {
            EXPECT_TRUE(n->waitFor("order " + id)) << kNodes[i];
        }
        // Every failure is back once every live node has its order and the
        // reports of the down ones are logged.
        for (int i : c.down)
            EXPECT_TRUE(standin::waitForLines(s.site.log(), "forceRejectThread: Step " + id +
                                                               " is forced to REJECTED on " +
                                                               kNodes[i]));
        for (int i : c.refusing)
            EXPECT_TRUE(standin::waitForLines(
                s.site.log(), std::string("H_JOB_START: Step ") + id + " is idle again on " +
                                  kNodes[i]));
        for (auto &[i, n] : nodes) EXPECT_EQ(n->count("order " + id), 1) << kNodes[i];
        int rejects = 0;
        for (int i = 0; i < 7; ++i) {
            int n = standin::countLines(s.site.log(), "forceRejectThread: Step " + id +
                                                          " is forced to REJECTED on " + kNodes[i]);
            if (!c.down.count(i)) {
                EXPECT_EQ(n, 0) << kNodes[i];
            }
            rejects += n;
        }
        EXPECT_EQ(rejects, c.down.empty() ? 0 : 1);
    }
}

TEST(DispatchProcess, OrdersThatCannotStartAStepChangeNothing) {
    DispatchSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNodes[0]);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    const std::string host = id.substr(0, id.find('.'));
    Dispatch plain{{kNodes[0]}};
    Dispatch garbled = plain;
    garbled.garbled = true;
    struct Case {
        const char *name;
        std::string stepId;
        Dispatch dispatch;
        const char *from;
        bool cutShort;
        int answer;
        std::string line;
    } cases[] = {
        {"unknown step", host + ".999.0", plain, standin::kSiteCmAddress, false, -1,
         "JOB_START:  Step " + host + ".999.0 cannot be found in Schedd."},
        {"garbled step", id, garbled, standin::kSiteCmAddress, false, -1,
         "JOB_START: Cannot receive step " + id + " from CM."},
        {"not the central manager", id, plain, "127.0.0.1", false, kNoAnswer,
         "Filter prevented transaction from executing"},
        {"cut short", id, plain, standin::kSiteCmAddress, true, kNoAnswer,
         "JOB_START: Cannot receive step id from CM."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.jobStart(c.stepId, c.dispatch, c.from, c.cutShort), c.answer);
        EXPECT_TRUE(standin::waitForLines(s.site.log(), c.line));
    }
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 8 " + host + ".999.0 0"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + host + ".999.0"), 1);
    EXPECT_EQ(node->count("order "), 0);
    // The step is still idle and whole: the next order starts it.
    EXPECT_EQ(s.jobStart(id, plain), 1);
    EXPECT_TRUE(node->waitFor("order " + id));
}

TEST(DispatchProcess, AFailureReportCountsOnlyFromAndForTheStepsMachines) {
    DispatchSite s;
    ASSERT_TRUE(s.ok);
    auto first = s.node(kNodes[0]);
    auto second = s.node(kNodes[1]);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    Dispatch d;
    d.machines = {kNodes[0], kNodes[1]};
    ASSERT_EQ(s.jobStart(id, d), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const std::string reject = "forceRejectThread: Step " + id + " is forced to REJECTED on ";
    struct Case {
        const char *name;
        const char *from;
        std::vector<std::pair<std::string, int>> failed;
        const char *rejected;  // null: nothing acted on
    } cases[] = {
        {"from a machine outside the step", "127.0.0.1", {{kNodes[1], HIC_CANNOT_CONNECT}},
         nullptr},
        {"from a machine the daemon does not know", "127.0.0.40",
         {{kNodes[1], HIC_CANNOT_CONNECT}}, nullptr},
        {"about a machine outside the step", kNodes[0], {{kNodes[2], HIC_CANNOT_CONNECT}},
         nullptr},
        {"from and about the step's machines", kNodes[0], {{kNodes[1], HIC_CANNOT_CONNECT}},
         kNodes[1]},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.failureReport(c.from, id, c.failed), 1);
        if (c.rejected) {
            EXPECT_TRUE(standin::waitForLines(s.site.log(), reject + c.rejected));
        }
    }
    EXPECT_EQ(standin::countLines(s.site.log(), "not one of its machines, is ignored"), 2);
    EXPECT_EQ(standin::countLines(s.site.log(), reject), 1);
}
}  // namespace
