// Step dispatch against the real daemon: the central manager's JobStart
// (3) from its own address, the start order down a tree of execution-daemon
// stand-ins (one process per loopback address), the failures that come
// back, and the verification a pending step gets after a restart.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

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
                       "0x300000");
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

    // JobStart as the central manager; the daemon's answer.
    int jobStart(const std::string &stepId, const Dispatch &d) {
        int error = 0;
        auto c = standin::connectFrom(standin::kSiteCmAddress, "127.0.0.1", site.streamPort(),
                                      &error);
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
                                            Machine::kProtocolVersion) &&
                    c->route(id);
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
}  // namespace
