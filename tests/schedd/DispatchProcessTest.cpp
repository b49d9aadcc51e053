// Step dispatch against the real daemon: the central manager's JobStart
// (3) from its own address, the start order down a tree of execution-daemon
// stand-ins (one process per loopback address), the failures that come
// back, and the verification a pending step gets after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/model/HierarchicalData.h"
#include "runtime/model/Step.h"
#include "testing/DispatchSite.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::StartdNode;

constexpr long kWaitMs = 20000;
using standin::Dispatch;
constexpr int kNoAnswer = standin::kNoDispatchAnswer;
const auto &kNodes = standin::kStartdNodes;

// The site of every test here: the real daemon and the stand-ins.
class DispatchSite : public standin::DispatchSite {
  public:
    explicit DispatchSite(const std::vector<std::string> &nodes = {},
                          const std::string &debugFlags = "0x320088")
        : standin::DispatchSite({TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}, debugFlags, nodes) {}
    std::unique_ptr<StartdNode> node(const char *address, const std::string &mode = "take") {
        auto n = standin::DispatchSite::node(address, mode);
        EXPECT_TRUE(n->ready()) << address;
        return n;
    }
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
// A start whose pending state the job queue cannot hold (its spool is
// full) is refused and sends no order: after a restart the step would be
// idle again while its machine ran it.
TEST(DispatchProcess, AStartTheQueueCannotHoldIsRefusedWithoutAnOrder) {
    // Machines enough that the pending step's record needs fresh blocks.
    std::vector<std::string> machines;
    for (int i = 1; i <= 60; ++i) machines.push_back("127.3.0." + std::to_string(i));
    // The queue's writes logged too: the disk is filled only once the
    // arrival's last write (its credentials, after the answer) is done.
    DispatchSite s(machines, "0x1320088");
    ASSERT_TRUE(s.ok);
    // The daemon again, on a small file system over its spool.
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    const std::string spool = s.site.spool();
    if (mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
        if (errno == EPERM) GTEST_SKIP() << "mounting needs root";
        FAIL() << strerror(errno);
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{spool};
    ASSERT_TRUE(s.start());
    auto node = s.node(machines[0].c_str());
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(standin::waitForLines(s.site.log(), "Spooled credentials"));
    {
        std::ofstream filler(spool + "/filler", std::ios::binary);
        std::string block(4096, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               filler.flush()) {
        }
    }
    Dispatch d;
    d.machines = machines;
    EXPECT_EQ(s.jobStart(id, d), -1);
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "JOB_START: Cannot store step " + id));
    // The central manager hears of the reject.
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 11 " + id));
    EXPECT_EQ(node->count("order "), 0);
}
}  // namespace
