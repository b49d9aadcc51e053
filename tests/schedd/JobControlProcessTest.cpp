// Job control against the real daemon: the central manager's orders from
// its own address (and the same orders forged from another machine), the
// orders an API client sends on the Unix socket as the job's owner or as
// another local user, what the execution-daemon stand-ins are ordered, the
// reports the central manager's stand-in records, and what survives kill -9
// of the daemon.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/model/FairShareData.h"
#include "runtime/model/Job.h"
#include "runtime/model/ModifyParms.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/JobQueue.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddModel.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/SilentPeer.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::ControlOrder;
using standin::elementField;
using standin::intField;
using standin::StartdNode;
using standin::textField;

constexpr long kWaitMs = 20000;
const char *const kNode = standin::kStartdNodes[0];
const char *const kFiltered = "Filter prevented transaction from executing";
constexpr int kUserHold = 0x10;

class ControlSite : public standin::DispatchSite {
  public:
    ControlSite() : standin::DispatchSite({TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}) {
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
    }

    std::unique_ptr<StartdNode> node() {
        auto n = standin::DispatchSite::node(kNode);
        EXPECT_TRUE(n->ready());
        return n;
    }

    // The central manager's order; its answers.
    std::vector<int> cm(const ControlOrder &order, const char *from = standin::kSiteCmAddress) {
        return standin::cmOrder(from, site.streamPort(), order);
    }
    std::vector<int> api(const std::string &user, const ControlOrder &order) {
        return standin::apiOrderAs(site.unixPath(), user, order);
    }

    // A started step on the node, running; its id.
    std::string runningStep(StartdNode &n) {
        const std::string id = standin::DispatchSite::runningStep(n, kNode);
        EXPECT_FALSE(id.empty());
        return id;
    }

    int startIdle(const std::string &id) {
        standin::Dispatch d;
        d.machines = {kNode};
        return jobStart(id, d);
    }

    bool logHas(const std::string &text, int times = 1) {
        return standin::waitForLines(site.log(), text, times);
    }
    int logCount(const std::string &text) { return standin::countLines(site.log(), text); }

    bool restartHard() { return daemon->killHard(kWaitMs) && start(); }
};

ControlOrder order(int number, std::vector<standin::OrderField> fields, int answers = 1) {
    ControlOrder o;
    o.number = number;
    o.fields = std::move(fields);
    o.answers = answers;
    return o;
}

ControlOrder removeOrder(const std::string &id) { return order(6, {textField(id), textField("cm")}); }
ControlOrder flagsOrder(const std::string &id, int flags) {
    return order(4, {textField(id), intField(flags), intField(0), intField(0), intField(0)});
}
ControlOrder signalOrder(const std::string &id, int type, const std::string &verify = "") {
    return order(220, {textField(id), textField("someone"), intField(type), textField(verify),
                       intField(0), intField(0)});
}

std::string jobOf(const std::string &stepId) { return stepId.substr(0, stepId.rfind('.')); }

// Every order of the central manager, forged from a machine that is not
// it, is refused unread and changes nothing: the queued step still starts.
TEST(JobControlProcess, CentralManagerOrdersFromAnotherMachineAreRefused) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    const ControlOrder forged[] = {
        flagsOrder(id, kUserHold),
        order(5, {textField(id), intField(7)}),
        removeOrder(id),
        order(65, {textField(id), textField("cannot run\n")}),
        order(95, {textField(id), textField("other.1.0"), intField(0)}),
        order(96, {textField(id)}),
        order(133, {textField(id), textField("cm"), intField(0)}),
    };
    for (const ControlOrder &o : forged) {
        SCOPED_TRACE(o.number);
        const int before = s.logCount(kFiltered);
        ControlOrder unanswered = o;
        unanswered.answers = 0;
        s.cm(unanswered, kNode);
        EXPECT_TRUE(s.logHas(kFiltered, before + 1));
    }
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + id), 0);
    EXPECT_EQ(s.startIdle(id), 1);
    EXPECT_TRUE(node->waitFor("order " + id));
}

// The fair-share table as the daemon stored it: "name usage" per entry,
// sorted (the daemon stopped).
std::vector<std::string> storedFairShare(ControlSite &s) {
    FairShareQueue q((s.site.spool() + "/fair_share_queue").c_str(), O_RDWR, 0660, nullptr);
    std::vector<std::string> out;
    q.scan([&](const string &, Element *e) {
        if (auto *d = dynamic_cast<FairShareData *>(e))
            out.push_back(std::string(d->name.c_str()) + " " + std::to_string(static_cast<int>(d->cpuUsage)));
        if (e) e->deallocate();
        return 0;
    });
    std::sort(out.begin(), out.end());
    return out;
}

// The central manager's fair-share orders: a restore replaces the table
// with the one it sends, a reset empties it, another order changes
// nothing; each is stored before its answer, so a kill -9 right after it
// loses nothing. An order cut short is answered -1; one from another
// machine is refused.
TEST(JobControlProcess, FairShareOrdersReplaceAndEmptyTheStoredTable) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    FairShareData alice(string("alice"), FairShareData::USER);
    FairShareData staff(string("staff"), FairShareData::GROUP);
    alice.cpuUsage = 12;
    staff.cpuUsage = 40;
    const ControlOrder restore = order(155, {intField(1), textField("cmTable"), intField(2),
                                             elementField(&alice), elementField(&staff)});
    EXPECT_EQ(s.cm(restore), std::vector<int>{0});
    EXPECT_EQ(s.cm(order(155, {intField(7)})), std::vector<int>{0});
    EXPECT_EQ(s.cm(order(155, {})), std::vector<int>{-1});
    const int before = s.logCount(kFiltered);
    ControlOrder forged = order(155, {intField(0)}, 0);
    s.cm(forged, kNode);
    EXPECT_TRUE(s.logHas(kFiltered, before + 1));
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    EXPECT_EQ(storedFairShare(s), (std::vector<std::string>{"alice 12", "staff 40"}));
    ASSERT_TRUE(s.start());

    // A second restore replaces the first table whole; a reset empties it.
    FairShareData bob(string("bob"), FairShareData::USER);
    bob.cpuUsage = 3;
    EXPECT_EQ(s.cm(order(155, {intField(1), textField("next"), intField(1), elementField(&bob)})),
              std::vector<int>{0});
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    EXPECT_EQ(storedFairShare(s), std::vector<std::string>{"bob 3"});
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.cm(order(155, {intField(0)})), std::vector<int>{0});
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    EXPECT_EQ(storedFairShare(s), std::vector<std::string>{});
}

// Orders for a step the daemon does not have are answered and the
// central manager hears the step is removed; a request cut short or
// without a step id is answered -1; the next request is served.
TEST(JobControlProcess, UnknownStepsAndBadRequests) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    const std::string ghost = "nohost.77.0";
    struct Case {
        const char *name;
        ControlOrder order;
        std::vector<int> answers;
        bool removedReport;
    } cases[] = {
        {"flags", flagsOrder(ghost, 0), {1}, true},
        {"priority", order(5, {textField(ghost), intField(3)}), {1}, true},
        {"remove", removeOrder(ghost), {1}, true},
        {"not run", order(65, {textField(ghost), textField("x\n")}), {1}, false},
        {"preempt", order(95, {textField(ghost), textField(""), intField(1)}), {1}, true},
        {"resume", order(96, {textField(ghost)}), {1}, true},
        {"terminate", order(133, {textField(ghost), textField("cm"), intField(1)}), {1}, true},
        {"remove without a step id", removeOrder(""), {-1}, false},
        {"terminate without a step id", order(133, {textField(""), textField(""), intField(0)}),
         {-1}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int reports = standin::countLines(s.cmEvents(), "report 8 " + ghost);
        EXPECT_EQ(s.cm(c.order), c.answers);
        if (c.removedReport)
            EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 8 " + ghost, reports + 1));
        else
            EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + ghost), reports);
    }
    ControlOrder cut = removeOrder(ghost);
    cut.cutAfter = 2;
    EXPECT_EQ(s.cm(cut), std::vector<int>{-1});
    EXPECT_TRUE(s.logHas("REMOVE_STEP: Error receiving user name from CM."));
    const std::string id = s.submitStep();
    EXPECT_EQ(s.cm(order(5, {textField(id), intField(9)})), std::vector<int>{1});
    EXPECT_TRUE(s.logHas("PRIO: Step " + id + " new priority 9."));
}

// A removal is in the job queue when it is answered: kill -9 right after
// the answer, and the restarted daemon has neither step. The queued step
// ends at once; the running one once its machine has killed it, with one
// removal report each.
TEST(JobControlProcess, RemoveOfAQueuedAndARunningStep) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string queued = s.submitStep();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(s.cm(removeOrder(queued)), std::vector<int>{1});
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 8 " + queued));
    EXPECT_TRUE(s.logHas("TERMINATE_JOB: Job " + jobOf(queued) + " is terminating."));

    const std::string running = s.runningStep(*node);
    EXPECT_EQ(s.cm(order(133, {textField(running), textField("operator"), intField(0)})),
              std::vector<int>{1});
    EXPECT_TRUE(node->waitFor("command 53 " + running));
    EXPECT_TRUE(s.logHas("ZQ: Step " + running + ": state change STARTING(old)->RUNNING(cur)->"
                                                 "REMOVE_PENDING(new)"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + running), 0);
    EXPECT_EQ(standin::sendJobStatus(kNode, s.site.streamPort(), running, Status::STATUS_REMOVED),
              1);
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 8 " + running));
    EXPECT_TRUE(s.logHas("TERMINATE_JOB: Job " + jobOf(running) + " is terminating."));

    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + running), 1);

    // A third step removed, the daemon killed at once after the answer:
    // the restarted daemon reads it removed, if it reads it at all, and
    // ends its job.
    const std::string third = s.submitStep();
    EXPECT_EQ(s.cm(removeOrder(third)), std::vector<int>{1});
    ASSERT_TRUE(s.restartHard());
    EXPECT_TRUE(s.logHas("TERMINATE_JOB: Job " + jobOf(third) + " is terminating."));
    for (const std::string &id : {queued, running, third}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(s.logCount("doScanQueueJob: Step " + id + " is marked IDLE"), 0);
        EXPECT_EQ(s.startIdle(id), -1);
    }
}

// JobNotRun ends a queued step as not runnable; the central manager,
// which said so, hears nothing back of it.
TEST(JobControlProcess, NotRunEndsTheStepWithoutAReport) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(s.cm(order(65, {textField(id), textField("no machine has it\n")})),
              std::vector<int>{1});
    EXPECT_TRUE(s.logHas("TERMINATE_JOB: Job " + jobOf(id) + " is terminating."));
    EXPECT_TRUE(s.logHas("ZQ: Step " + id + ": state change IDLE(old)->IDLE(cur)->NOT_RUN(new)"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report "), 0);
    EXPECT_EQ(s.startIdle(id), -1);
}

// JobTerminate's vacate of a running step sends the vacate down; once the
// machine has vacated it, the step is queued again, and held when the
// order held it.
TEST(JobControlProcess, TerminateVacatesAndHolds) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    struct Case {
        const char *name;
        int type;
        int startAnswer;
    } cases[] = {
        {"vacate", 1, 1},
        {"user hold and vacate", 2, -1},
        {"system hold and vacate", 3, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = s.runningStep(*node);
        EXPECT_EQ(s.cm(order(133, {textField(id), textField("operator"), intField(c.type)})),
                  std::vector<int>{1});
        EXPECT_TRUE(node->waitFor("command 56 " + id));
        EXPECT_EQ(standin::sendJobStatus(kNode, s.site.streamPort(), id, Status::STATUS_VACATED),
                  1);
        EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 12 " + id));
        EXPECT_EQ(s.startIdle(id), c.startAnswer);
    }
}

// A removal stored while its machine takes the order's connection and
// never reads it, the daemon killed before the order got there: the
// restarted daemon asks the machine about the step, and its report ends
// the step once.
TEST(JobControlProcess, ARemovalNotDeliveredBeforeARestartIsCarriedOutOnce) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string id = s.runningStep(*node);
    node.reset();
    {
        standin::SilentPeer stalled(kNode, s.startdPort.port(), standin::SilentPeer::Stalled);
        ASSERT_TRUE(stalled.listening());
        EXPECT_EQ(s.cm(order(133, {textField(id), textField("operator"), intField(0)})),
                  std::vector<int>{1});
        ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    }
    node = s.node();
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(s.logHas("doScanQueueJob: Step " + id + " is marked REMOVE_PENDING."));
    EXPECT_TRUE(node->waitFor("command 55 " + id));
    EXPECT_NE(standin::sendJobStatus(kNode, s.site.streamPort(), id, Status::STATUS_REMOVED), -1);
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 8 " + id));
    EXPECT_TRUE(s.logHas("TERMINATE_JOB: Job " + jobOf(id) + " is terminating."));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + id), 1);
    EXPECT_EQ(s.logCount("TERMINATE_JOB: Job " + jobOf(id) + " is terminating."), 1);
}

// The user hold of JobFlags keeps the step from starting, also after
// kill -9; its release lets it start.
TEST(JobControlProcess, HoldThenRelease) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    const std::string refused = "JOB_START: Step " + id + " is on hold; the start order is refused.";
    EXPECT_EQ(s.cm(flagsOrder(id, kUserHold)), std::vector<int>{1});
    EXPECT_EQ(s.startIdle(id), -1);
    EXPECT_TRUE(s.logHas(refused));
    ASSERT_TRUE(s.restartHard());
    EXPECT_EQ(s.startIdle(id), -1);
    EXPECT_TRUE(s.logHas(refused, 2));
    EXPECT_EQ(s.cm(flagsOrder(id, 0)), std::vector<int>{1});
    EXPECT_EQ(s.startIdle(id), 1);
    EXPECT_TRUE(node->waitFor("order " + id));
    EXPECT_EQ(node->count("order " + id), 1);
}

// Preempt and resume of a running step go down to its machine; a queued
// step is not preempted.
TEST(JobControlProcess, PreemptThenResumeOfARunningStep) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string idle = s.submitStep();
    EXPECT_EQ(s.cm(order(95, {textField(idle), textField("x.1.0"), intField(0)})),
              std::vector<int>{1});
    EXPECT_TRUE(s.logHas("PREEMPT: Step " + idle + " not running.  Unable to preempt."));

    const std::string id = s.runningStep(*node);
    EXPECT_EQ(s.cm(order(95, {textField(id), textField(idle), intField(1)})), std::vector<int>{1});
    EXPECT_TRUE(node->waitFor("command 95 " + id));
    EXPECT_TRUE(s.logHas("ZQ: Step " + id + ": state change STARTING(old)->RUNNING(cur)->"
                                            "PREEMPT_PENDING(new)"));
    EXPECT_EQ(s.cm(order(96, {textField(id)})), std::vector<int>{1});
    EXPECT_TRUE(node->waitFor("command 96 " + id));
    EXPECT_TRUE(s.logHas("PREEMPT_PENDING(cur)->RESUME_PENDING(new)"));
    EXPECT_EQ(node->count("command 95 " + idle), 0);
}

// An API client may act only on its own jobs (or as an administrator), as
// the socket proved it: another local user is refused by every order,
// whatever user name it sends, and the step stays as it was; the owner's
// orders go through.
TEST(JobControlProcess, AnotherUsersApiOrdersAreRefused) {
    TestUsers &users = TestUsers::get();
    ASSERT_TRUE(users.made) << users.why;
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string id = s.runningStep(*node);
    const std::string job = jobOf(id);
    struct Case {
        const char *name;
        ControlOrder order;
        std::vector<int> refusal;
    } cases[] = {
        {"signal, verify user forged", signalOrder(id, 0, "root"), {-3}},
        {"signal of the job", signalOrder(job, 0), {-3}},
        {"idle", order(205, {textField(id), textField("root")}), {-2}},
        {"resume", order(221, {textField(id), textField("root")}), {-3}},
        {"preempt", order(222, {textField(id), textField("x.1.0"), intField(0)}), {-3}},
        {"delete", order(204, {textField(job), textField("root")}), {2}},
        {"complete", order(89, {textField(job), intField(0)}), {-1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.api(users.first, c.order), c.refusal);
    }
    EXPECT_EQ(node->count("command 53 " + id), 0);
    EXPECT_EQ(s.logCount("ZQ: Step " + id + ": state change RUNNING(old)"), 0);
    EXPECT_EQ(s.logCount("TERMINATE_JOB: Job " + job), 0);

    // The owner (root here) removes the job's step.
    EXPECT_EQ(s.api("", signalOrder(job, 0)), std::vector<int>{1});
    EXPECT_TRUE(node->waitFor("command 53 " + id));
}

// The owner's API orders by the states they act on.
TEST(JobControlProcess, OwnersApiOrders) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string running = s.runningStep(*node);
    const std::string queued = s.submitStep();
    ASSERT_FALSE(queued.empty());
    struct Case {
        const char *name;
        ControlOrder order;
        std::vector<int> answers;
    } cases[] = {
        {"idle of a running step", order(205, {textField(running), textField("")}), {-3}},
        {"delete of a job with a running step", order(204, {textField(jobOf(running)), textField("")}),
         {3}},
        {"resume of a queued step", order(221, {textField(queued), textField("")}), {-4}},
        {"signal without a signal", signalOrder(running, 4), {-4}},
        {"malformed id", order(205, {textField("no-number"), textField("")}), {-4}},
        {"unknown job", signalOrder("nohost.99", 0), {-2}},
        {"check, wrong time", order(72, {textField(jobOf(queued)), intField(1)}), {-1}},
        {"check, unknown job", order(72, {textField("nohost.99"), intField(0)}), {-1}},
        {"delete of a queued job", order(204, {textField(jobOf(queued)), textField("")}), {0}},
        {"delete of an unknown job", order(204, {textField(jobOf(queued)), textField("")}), {1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.api("", c.order), c.answers);
    }
    EXPECT_EQ(node->count("command 219 "), 0);
    EXPECT_EQ(node->count("command 53 "), 0);
    // The deleted job is gone for good.
    ASSERT_TRUE(s.restartHard());
    EXPECT_EQ(s.startIdle(queued), -1);
    EXPECT_EQ(s.logCount("doScanQueueJob: Step " + queued), 0);
}
// What the stopped daemon's job queue holds of each step.
struct StoredStep {
    std::string className, account;
    int64_t wallClockHard = 0, wallClockSoft = 0;
    int priority = 0;
};
std::map<std::string, StoredStep> storedSteps(const standin::SubmitSite &site) {
    installScheddModel();
    std::map<std::string, StoredStep> out;
    JobQueue queue(
        site.queuePath().c_str(), O_RDONLY, 0, [](const char *) {}, JobQueue::JOB_QUEUE);
    EXPECT_GE(queue.scan([&out](Job *job) {
        JobStep::Cursor cursor = nullptr;
        for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
            StoredStep &s = out[step->id().c_str()];
            s.className = step->stepVars().className.c_str();
            s.account = step->stepVars().account().c_str();
            s.wallClockHard = step->stepVars().wallClockHard;
            s.wallClockSoft = step->stepVars().wallClockSoft;
            if (auto *lm = dynamic_cast<LmStep *>(step)) s.priority = lm->priority;
        }
        job->deallocate();
        return 0;
    }),
              0);
    return out;
}

// JobModify of a queued and a running step, with JobPrio beside it: the
// changes are in the job queue after kill -9 of the daemon, and the gang
// scheduler's wall-clock change reaches the running step's machine.
TEST(JobControlProcess, JobModifyOfAQueuedAndARunningStepSurvivesARestart) {
    ControlSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node();
    const std::string running = s.runningStep(*node);
    const std::string queued = s.submitStep();
    ASSERT_FALSE(queued.empty());
    constexpr int kExtendHard = 0x10000, kExtendSoft = 0x100000, kGang = 0x1000;

    ZqModifyParms set;
    set.stepIds = {string(queued.c_str()), string("nohost.5.0")};
    set.add(21 | kExtendHard | kExtendSoft, Element::allocate_int64(7200));
    set.add(4, Element::allocate_string(string("large")));
    set.add(5, Element::allocate_string(string("acct-7")));
    set.add(17, Element::allocate_int(1));
    ASSERT_TRUE(standin::modifyOrder(standin::kSiteCmAddress, s.site.streamPort(), set));
    EXPECT_TRUE(s.logHas("MODIFY: JobQueue update was successful for Step " + queued));
    EXPECT_TRUE(s.logHas("MODIFY: Cannot find step nohost.5.0. No modification will be done."));

    ZqModifyParms extend;
    extend.stepIds = {string(running.c_str())};
    extend.add(21 | kExtendHard, Element::allocate_int64(3600));
    extend.add(3 | kExtendHard | kGang, Element::allocate_int64(10));
    ASSERT_TRUE(standin::modifyOrder(standin::kSiteCmAddress, s.site.streamPort(), extend));
    EXPECT_TRUE(node->waitFor("extend " + running + " 600 1 0"));
    EXPECT_EQ(s.cm(order(5, {textField(queued), intField(42)})), std::vector<int>{1});

    // From another machine it changes nothing.
    ZqModifyParms forged;
    forged.stepIds = {string(queued.c_str())};
    forged.add(5, Element::allocate_string(string("forged")));
    const int filtered = s.logCount(kFiltered);
    ASSERT_TRUE(standin::modifyOrder(kNode, s.site.streamPort(), forged));
    EXPECT_TRUE(s.logHas(kFiltered, filtered + 1));

    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    ASSERT_TRUE(s.start());
    ASSERT_EQ(s.daemon->signal(SIGTERM), 0);
    ASSERT_EQ(s.daemon->exitCode(kWaitMs), 0);
    std::map<std::string, StoredStep> stored = storedSteps(s.site);
    ASSERT_EQ(stored.count(queued), 1u);
    ASSERT_EQ(stored.count(running), 1u);
    EXPECT_EQ(stored[queued].className, "large");
    EXPECT_EQ(stored[queued].account, "acct-7");
    EXPECT_EQ(stored[queued].wallClockHard, 7200);
    EXPECT_EQ(stored[queued].wallClockSoft, 7200);
    EXPECT_EQ(stored[queued].priority, 42);
    EXPECT_EQ(stored[running].wallClockHard, 4200);
    EXPECT_EQ(stored[running].wallClockSoft, StepVars::kNoLimit);
}
}  // namespace
