// A dispatched step against the real daemon: the machine statuses its
// execution daemons report (JobStatus, 63, spoken from the node's own
// address), the reports the central manager's stand-in records, the file
// orders the node stand-ins get, and the job's end in the stored queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Job.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ModelTypes.h"
#include "runtime/model/Node.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/model/Task.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/DispatchSite.h"
#include "testing/Loopback.h"
#include "testing/ManagerStandin.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::StartdNode;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
constexpr int kMachineFailure = 2;
constexpr int kNoAnswer = -1000;
constexpr int64_t kDispatchTime = 5000;
const char *const kNode = "127.0.0.10";
const char *const kOtherNode = "127.0.0.11";
const char *const kThirdNode = "127.0.0.12";
// A machine of the cluster that the tests' steps do not run on.
const char *const kStranger = "127.0.0.13";

class StatusSite {
  public:
    // extra: more lines of the daemon's configuration.
    explicit StatusSite(const std::string &extra = "") : site("status") {
        std::string admin = std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                            standin::kSiteCmAddress + ": type = machine\n127.0.0.1: type = machine\n" +
                            kNode + ": type = machine\n" + kOtherNode + ": type = machine\n" +
                            kThirdNode + ": type = machine\n" + kStranger + ": type = machine\n";
        site.write("Tarv_admin", admin);
        site.configure("STARTD_STREAM_PORT = " + std::to_string(startdPort.port()) + "\n" + extra,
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

    std::unique_ptr<StartdNode> node(const char *address, int initiateAck = 1) {
        standin::StartdNodeShape shape;
        shape.address = address;
        shape.initiateAck = initiateAck;
        shape.port = startdPort.port();
        shape.scheddPort = site.streamPort();
        shape.machines = {kNode, kOtherNode, kThirdNode, kStranger};
        auto n = std::make_unique<StartdNode>(STARTD_STANDIN, shape);
        EXPECT_TRUE(n->ready()) << address;
        return n;
    }

    std::string submitStep(int jobType = Step::SERIAL) {
        standin::JobShape shape;
        shape.jobType = jobType;
        passwd *pw = getpwuid(geteuid());
        shape.owner = pw ? pw->pw_name : "root";
        shape.executableSizes = {256};
        shape.jcfSize = 0;
        standin::JobNumber number;
        if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
        return number.host + "." + std::to_string(number.number) + ".0";
    }

    // JobStart of a serial step, as the central manager; the master task
    // on the first machine.
    int jobStart(const std::string &stepId, const char *machine) {
        return jobStart(stepId, std::vector<const char *>{machine});
    }
    int jobStart(const std::string &stepId, const std::vector<const char *> &machines,
                 int jobType = Step::SERIAL, int64_t dispatchTime = kDispatchTime,
                 bool restartable = true) {
        standin::Dispatch d;
        d.machines.assign(machines.begin(), machines.end());
        d.dispatchTime = dispatchTime;
        d.jobType = jobType;
        d.restartable = restartable;
        return standin::sendJobStart(standin::kSiteCmAddress, site.streamPort(), stepId, d);
    }

    // JobStatus from the execution daemon on from: the daemon's answer.
    int jobStatus(const char *from, const std::string &stepId, int code, int completionCode = 0,
                  int dispatchTime = static_cast<int>(kDispatchTime)) {
        return standin::sendJobStatus(from, site.streamPort(), stepId, code, completionCode,
                                      dispatchTime);
    }

    // MachineFailure as the central manager: the daemon's answer.
    int machineFailure(const std::string &stepId, const std::vector<const char *> &machines) {
        auto c = standin::connectFrom(standin::kSiteCmAddress, "127.0.0.1", site.streamPort());
        if (!c) return kNoAnswer;
        std::vector<Element *> names;
        for (const char *m : machines) names.push_back(Element::allocate_string(string(m)));
        Element *id = Element::allocate_string(string(stepId.c_str()));
        Element *list = Element::allocate_array(names);
        bool sent = Connection::writeHeader(
                        *c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, kMachineFailure),
                        Machine::kProtocolVersion) &&
                    c->route(id) && c->route(list) && c->endofrecord(1);
        id->deallocate();
        list->deallocate();
        int answer = kNoAnswer;
        c->decode();
        if (!sent || !c->skiprecord() || !c->route(answer)) return kNoAnswer;
        return answer;
    }

    bool cmGot(const std::string &line) { return standin::waitForLines(cmEvents(), line); }

    SubmitSite site;
    standin::ReservedPort startdPort;
    std::unique_ptr<SiteProgram> cm;
    std::unique_ptr<SiteProgram> daemon;
    bool ok = false;
};

// The files of the spool that name job key (its executables, its command
// file).
int spoolFilesOfJob(const std::string &spool, const std::string &jobNumber) {
    int n = 0;
    DIR *d = opendir(spool.c_str());
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.find("." + jobNumber + ".") != std::string::npos ||
            name.find("_" + jobNumber) != std::string::npos)
            ++n;
    }
    closedir(d);
    return n;
}

std::string jobNumberOf(const std::string &stepId) {
    std::string job = stepId.substr(0, stepId.rfind('.'));
    return job.substr(job.rfind('.') + 1);
}

TEST(StepStatusProcess, AOneMachineStepRunsCompletesAndItsJobEnds) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, kNode), 1);
    ASSERT_TRUE(node->waitFor("order " + id));
    const std::string spoolBefore = std::to_string(spoolFilesOfJob(s.site.spool(), jobNumberOf(id)));

    // The first report asks for the number of networks; the next do not.
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_STARTING), 99);
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), 1);
    EXPECT_TRUE(s.cmGot("report 9 " + id + " 5000"));
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_COMPLETED, 7), 1);
    EXPECT_TRUE(s.cmGot("report 10 " + id + " 5000 7"));
    EXPECT_TRUE(node->waitFor("command 17 " + id + " 5000"));
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "TERMINATE_JOB: Job " +
                                                        id.substr(0, id.rfind('.')) +
                                                        " is terminating."));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 9 " + id), 1);
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 10 " + id), 1);
    // The step is gone: a late report is refused.
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_COMPLETED, 7), -1);
    EXPECT_EQ(spoolFilesOfJob(s.site.spool(), jobNumberOf(id)), 0) << "before: " << spoolBefore;

    // Started again, the daemon has nothing of the job.
    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), -1);
    EXPECT_EQ(standin::countLines(s.site.log(), "doScanQueueJob: Step " + id), 0);
}

TEST(StepStatusProcess, RefusedReportsChangeNothing) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, kNode), 1);
    ASSERT_TRUE(node->waitFor("order " + id));
    struct Case {
        const char *name;
        const char *from;
        std::string step;
        int dispatchTime;
    } cases[] = {
        {"unknown step", kNode, id + "9", static_cast<int>(kDispatchTime)},
        {"a machine not of the step", kOtherNode, id, static_cast<int>(kDispatchTime)},
        {"an older dispatch", kNode, id, static_cast<int>(kDispatchTime) - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.jobStatus(c.from, c.step, Status::STATUS_COMPLETED, 3, c.dispatchTime), -1);
    }
    // A report without a dispatch time counts for any dispatch, and the
    // step still runs its road.
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_STARTING, 0, 0), 99);
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), 1);
    EXPECT_TRUE(s.cmGot("report 9 " + id + " 5000"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 10 "), 0);
}

TEST(StepStatusProcess, AFailedStartGoesBackToTheQueueNamingTheMachine) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    struct Case {
        const char *name;
        bool nodeUp;
    } cases[] = {
        {"the node rejects the step", true},
        {"the node is down at dispatch", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<StartdNode> node = c.nodeUp ? s.node(kNode) : nullptr;
        const std::string id = s.submitStep();
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.jobStart(id, kNode), 1);
        if (node) {
            ASSERT_TRUE(node->waitFor("order " + id));
            EXPECT_NE(s.jobStatus(kNode, id, Status::STATUS_REJECTED), -1);
        }
        // The step is back in the queue, which forgot the dispatch, before
        // it is reported.
        EXPECT_TRUE(s.cmGot(std::string("report 11 ") + id + " 0 [" + kNode + "]"));
        EXPECT_TRUE(standin::waitForLines(
            s.site.log(), "ZQ: Step " + id +
                              ": state change PENDING(old)->REJECT_PENDING(cur)->IDLE(new)"));
        // Idle again: the central manager may start it once more.
        EXPECT_EQ(s.jobStart(id, kNode), 1);
    }
}

TEST(StepStatusProcess, TwoFailedMachinesVacateTheRunningStep) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto first = s.node(kNode);
    auto second = s.node(kOtherNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    for (const char *m : {kNode, kOtherNode})
        EXPECT_NE(s.jobStatus(m, id, Status::STATUS_STARTING), -1) << m;
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), 1);
    ASSERT_TRUE(s.cmGot("report 9 " + id + " 5000"));

    // A machine that is not the step's changes nothing.
    EXPECT_EQ(s.machineFailure(id, {kNode, "127.0.0.12"}), -1);
    EXPECT_TRUE(standin::waitForLines(
        s.site.log(), "MACH_FAILURE: Machine 127.0.0.12, is not allocated to job step " + id));
    EXPECT_EQ(s.machineFailure(id + "9", {kNode}), -1);

    EXPECT_EQ(s.machineFailure(id, {kNode, kOtherNode}), 1);
    EXPECT_TRUE(s.cmGot("report 12 " + id));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 12 " + id), 1);
    EXPECT_TRUE(standin::waitForLines(
        s.site.log(), std::string("JOB_STATUS: Step ") + id +
                          " has current state (RUNNING).  Server (" + kOtherNode +
                          ") is being updated to new state (FAILED)."));
    EXPECT_EQ(standin::countLines(s.site.log(), "is being updated to new state (FAILED)"), 1);
    // Back in the queue: started again, it runs anew.
    EXPECT_EQ(s.jobStart(id, kNode), 1);
    EXPECT_TRUE(first->waitFor("order " + id, 2));
}

// A parallel step on three machines reported over the tree: the first
// machine (the primary, the master's) speaks for itself and the machine
// below it, the second for itself only.
TEST(StepStatusProcess, AThreeMachineStepReportedOverTheTreeEndsOnce) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    auto third = s.node(kThirdNode);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode, kThirdNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(third->waitFor("order " + id));
    const std::string at = " " + id + " 5000 ";
    const std::string thirdIs = std::string(" ") + kThirdNode + "=";

    EXPECT_EQ(primary->report("158" + at + "self=2" + thirdIs + "2"), "99");
    EXPECT_EQ(second->report("63" + at + "2"), "1");
    EXPECT_TRUE(primary->waitFor("initiate " + id));
    EXPECT_EQ(primary->report("158" + at + "self=4" + thirdIs + "4"), "1");
    EXPECT_EQ(second->report("63" + at + "4"), "1");
    EXPECT_TRUE(s.cmGot("report 9 " + id + " 5000"));

    // The second machine cannot report for the third, which is not below it.
    EXPECT_EQ(second->report("158" + at + thirdIs + "11"), "1");
    EXPECT_TRUE(standin::waitForLines(s.site.log(), std::string("does not report for machine ") +
                                                         kThirdNode));
    // A machine other than the primary completes: the step runs on.
    EXPECT_EQ(primary->report("158" + at + thirdIs.substr(1) + "11"), "1");
    EXPECT_TRUE(standin::waitForLines(
        s.site.log(), std::string("Server (") + kThirdNode + ") is being updated to new state (COMPLETED)"));
    EXPECT_EQ(standin::countLines(s.site.log(), "handleCompletion: Send CompleteJobCmd"), 0);

    // The primary completes: the machine still running is told to end.
    EXPECT_EQ(primary->report("158" + at + "self=11/7"), "1");
    EXPECT_TRUE(second->waitFor("command 89 " + id));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 10 " + id), 0);
    EXPECT_EQ(second->report("63" + at + "11 7"), "1");
    EXPECT_TRUE(s.cmGot("report 10 " + id + " 5000 7"));
    const std::string job = id.substr(0, id.rfind('.'));
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "TERMINATE_JOB: Job " + job + " is terminating."));
    EXPECT_EQ(standin::countLines(s.site.log(), "handleCompletion: Send CompleteJobCmd"), 1);
    EXPECT_EQ(second->count("command 89 " + id) + third->count("command 89 " + id) +
                  primary->count("command 89 " + id),
              1);
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 10 " + id), 1);
    EXPECT_EQ(standin::countLines(s.site.log(), "TERMINATE_JOB: Job " + job + " is terminating."), 1);
}

// What a tree report may not do: speak for a step this daemon does not
// have, for an older dispatch, or from a machine that is not the step's.
TEST(StepStatusProcess, RefusedTreeReportsTellTheirMachinesToDropTheStep) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    auto stranger = s.node(kStranger);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const std::string secondIs = std::string(" ") + kOtherNode + "=2";

    // Unknown step and older dispatch: -1, and both machines named drop it
    // (the order carries the report's own dispatch time).
    EXPECT_EQ(primary->report("158 " + id + "9 5000 self=2" + secondIs), "-1");
    EXPECT_TRUE(primary->waitFor("command 161 " + id + "9 5000"));
    EXPECT_TRUE(second->waitFor("command 161 " + id + "9 5000"));
    EXPECT_EQ(primary->report("158 " + id + " 4999 self=2" + secondIs), "-1");
    EXPECT_TRUE(second->waitFor("command 161 " + id + " 4999"));

    // A machine that is not the step's is refused, and nobody is told to
    // drop anything on its word.
    EXPECT_EQ(stranger->report("158 " + id + " 5000 self=12" + secondIs), "-1");
    EXPECT_TRUE(standin::waitForLines(s.site.log(), std::string("Startd on ") + kStranger +
                                                         " is not a machine of the step"));

    // A machine of the step naming one the step does not have: that one is
    // told to drop it; the rest of the report counts.
    EXPECT_EQ(primary->report("158 " + id + " 5000 self=2 " + kStranger + "=2"), "99");
    EXPECT_TRUE(stranger->waitFor("command 161 " + id + " 5000"));
    EXPECT_EQ(primary->count("command 161 " + id + " 5000"), 0);
    EXPECT_EQ(second->count("command 161 " + id + " 5000"), 0);
    EXPECT_TRUE(standin::waitForLines(
        s.site.log(), std::string("Server (") + kNode + ") is being updated to new state (STARTING)"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report "), 0);
}

// Usage and the MPICH terminate notice: a machine reports its own usage,
// or over the tree the usage of the machines below it; only a machine of
// the step ends it.
TEST(StepStatusProcess, UsageReportsAndTheTerminateNoticeCountOnlyFromTheStepsMachines) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    auto stranger = s.node(kStranger);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const std::string &log = s.site.log();

    EXPECT_EQ(primary->report("60 " + id + " 30"), "1");
    EXPECT_TRUE(standin::waitForLines(
        log, "ACCT_UPDATE: Step " + id + " received usage from Startd for " + kNode));
    EXPECT_EQ(primary->report("60 " + id + "9 30"), "0");
    EXPECT_EQ(stranger->report("60 " + id + " 30"), "1");
    EXPECT_TRUE(standin::waitForLines(
        log, "ACCT_UPDATE: Step " + id + " cannot find status object for " + kStranger));

    EXPECT_EQ(primary->report("160 " + id + "9 self=50"), "-1");
    // The second machine is not below the first: only the first's own
    // usage counts.
    EXPECT_EQ(primary->report("160 " + id + " self=50 " + kOtherNode + "=50"), "1");
    EXPECT_TRUE(standin::waitForLines(
        log, "H_ACCT_UPDATE: Step " + id + " received usage from Startd for " + kNode));
    EXPECT_TRUE(standin::waitForLines(log, std::string("does not report for machine ") + kOtherNode));
    EXPECT_EQ(standin::countLines(log, "H_ACCT_UPDATE: Step " + id +
                                           " received usage from Startd for " + kOtherNode),
              0);

    EXPECT_EQ(stranger->report("166 " + id + " not yours"), "-");
    EXPECT_TRUE(standin::waitForLines(log, "MPICH_TERMINATE: Step " + id + " is not ended"));
    EXPECT_EQ(primary->report("166 " + id + " the master task failed"), "-");
    EXPECT_TRUE(standin::waitForLines(log, "MPICH terminate message the master task failed"));
    EXPECT_TRUE(standin::waitForLines(
        log, "ZQ: Step " + id + ": state change IDLE(old)->PENDING(cur)->REMOVE_PENDING(new)"));
    EXPECT_TRUE(second->waitFor("command 53 " + id));
}

// A running total that comes up the tree after a machine's own end does
// not replace the usage of that end.
TEST(StepStatusProcess, ARunningTotalUpTheTreeKeepsAMachinesFinalUsage) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const std::string &log = s.site.log();
    const std::string taken = "H_ACCT_UPDATE: Step " + id + " received usage from Startd for " + kNode;
    EXPECT_EQ(primary->report("160 " + id + " self=50"), "1");
    EXPECT_TRUE(standin::waitForLines(log, taken));
    EXPECT_NE(primary->report("63 " + id + " 5000 11"), "-1");
    EXPECT_TRUE(standin::waitForLines(
        log, "STATUS_UPDATE: Step " + id + " receiving status COMPLETED from Startd on machine " +
                 kNode));
    EXPECT_EQ(primary->report("160 " + id + " self=70"), "1");
    EXPECT_TRUE(standin::waitForLines(log, std::string("Running usage of machine ") + kNode +
                                               " is older than its final usage."));
    EXPECT_EQ(standin::countLines(log, taken), 1);
}
// A machine the daemon ordered off the step (the primary was removed)
// waits at the order's code for its report: a running total up the tree
// is still its usage, and its failure still ends its share.
TEST(StepStatusProcess, AMachineOrderedOffTheStepTakesItsUsageAndItsFailure) {
    struct Case {
        const char *name;
        bool failure;
    } cases[] = {{"a running total up the tree", false}, {"the machine fails", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StatusSite s;
        ASSERT_TRUE(s.ok);
        auto primary = s.node(kNode);
        auto second = s.node(kOtherNode);
        const std::string id = s.submitStep(Step::PARALLEL);
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
        ASSERT_TRUE(second->waitFor("order " + id));
        const std::string at = " " + id + " 5000 ";
        EXPECT_NE(primary->report("158" + at + "self=4"), "-1");
        EXPECT_NE(second->report("63" + at + "4"), "-1");
        EXPECT_TRUE(s.cmGot("report 9 " + id + " 5000"));
        EXPECT_EQ(primary->report("158" + at + "self=13"), "1");
        ASSERT_TRUE(second->waitFor("command 53 " + id));
        const std::string &log = s.site.log();
        if (c.failure) {
            EXPECT_EQ(s.machineFailure(id, {kOtherNode}), 1);
            EXPECT_TRUE(s.cmGot("report 8 " + id));
            EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + id), 1);
        } else {
            EXPECT_EQ(second->report("160 " + id + " self=70"), "1");
            EXPECT_TRUE(standin::waitForLines(log, "H_ACCT_UPDATE: Step " + id +
                                                       " received usage from Startd for " +
                                                       kOtherNode));
            EXPECT_EQ(standin::countLines(log, "is older than its final usage."), 0);
        }
    }
}

// A usage report sent from machine and reset (SO_LINGER 0) right after
// its last byte, so that the daemon finds the report whole but cannot
// answer it. code 60 carries the machine's own usage, 160 the same as one
// pair.
void resetAfterUsageReport(int port, const char *machine, const std::string &stepId, int code) {
    auto c = standin::connectFrom(machine, "127.0.0.1", port);
    ASSERT_TRUE(c);
    Status own;
    own.state(Status::STATUS_RUNNING);
    auto *usage = new DispatchUsage;
    usage->jobUsage.ru.ru_utime.tv_sec = 40;
    own.dispatchUsage(usage);
    Step::MachineStatusList pairs;
    if (code == 160) {
        auto *status = new Status;
        status->state(Status::STATUS_RUNNING);
        auto *pairUsage = new DispatchUsage;
        pairUsage->jobUsage.ru.ru_utime.tv_sec = 40;
        status->dispatchUsage(pairUsage);
        Step::MachineStatusList::cursor_t at = nullptr;
        pairs.associations.insert_last(new Step::MachineStatusList::AttributedAssociation(
                                           Machine::add_machine(string(machine)), status),
                                       at);
    }
    string id(stepId.c_str());
    Element *body = code == 160 ? static_cast<Element *>(&pairs) : &own;
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(c->get_fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, code),
                                        Machine::kProtocolVersion) &&
                c->route(id) && c->route(body) && c->endofrecord(1));
    c.reset();
}

// Waits until the daemon's log holds one more line of either text than
// before; which one (0 or 1), or -1 when neither came within tenths.
int nextOf(const std::string &log, const std::string &first, const std::string &second,
           int tenths = 200) {
    const int firstBefore = standin::countLines(log, first);
    const int secondBefore = standin::countLines(log, second);
    for (int i = 0; i < tenths * 10; ++i) {
        if (standin::countLines(log, first) > firstBefore) return 0;
        if (standin::countLines(log, second) > secondBefore) return 1;
        usleep(10000);
    }
    return -1;
}

// A usage report whose answer cannot be sent: the machine's own report
// (60) is not taken, it is sent again; a tree report (160) is taken, the
// sender cannot tell it from a lost one and a second copy replaces it.
// Should the answer get out before the reset (the daemon was quicker than
// the close), the report is sent again; so it is when the reset came
// before the daemon read the report, which then leaves no line at all.
// How long a report reset before it was read is waited for.
constexpr int kLostReportTenths = 50;

TEST(StepStatusProcess, AUsageReportWhoseAnswerFailsIsDroppedButATreeReportIsKept) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const std::string &log = s.site.log();
    const std::string taken = "ACCT_UPDATE: Step " + id + " received usage from Startd for " + kNode;
    const std::string dropped = "ACCT_UPDATE: " + id + " cannot receive usage from Startd for " + kNode;
    int outcome = 0;
    for (int attempt = 0; attempt < 20 && outcome == 0; ++attempt) {
        resetAfterUsageReport(s.site.streamPort(), kNode, id, 60);
        outcome = std::max(nextOf(log, taken, dropped, kLostReportTenths), 0);
    }
    EXPECT_EQ(outcome, 1) << "every answer got out before the reset";

    const std::string failed = "H_ACCT_UPDATE: Error sending acknowledgement for step " + id;
    const std::string treeTaken =
        "H_ACCT_UPDATE: Step " + id + " received usage from Startd for " + kNode;
    bool refused = false;
    for (int attempt = 0; attempt < 20 && !refused; ++attempt) {
        const int before = standin::countLines(log, failed);
        resetAfterUsageReport(s.site.streamPort(), kNode, id, 160);
        if (nextOf(log, treeTaken, "no such line", kLostReportTenths) != 0) continue;
        refused = standin::countLines(log, failed) > before;
    }
    EXPECT_TRUE(refused) << "every answer got out before the reset";
}
// A status report whose sender holds back the number of networks the
// daemon's 99 asks for, so that the step can change meanwhile: JobStatus
// (63), or the tree's report (158) of the sender's own status.
class HeldReport {
  public:
    HeldReport(int transaction, const char *from, int port, const std::string &stepId, int code,
               int dispatchTime) {
        c_ = standin::connectFrom(from, "127.0.0.1", port);
        if (!c_) return;
        Status own;
        own.state(code);
        Step::MachineStatusList pairs;
        if (transaction == kTreeReport) {
            auto *status = new Status;
            status->state(code);
            Step::MachineStatusList::cursor_t at = nullptr;
            pairs.associations.insert_last(new Step::MachineStatusList::AttributedAssociation(
                                               Machine::add_machine(string(from)), status),
                                           at);
        }
        string id(stepId.c_str());
        Element *element = transaction == kTreeReport ? static_cast<Element *>(&pairs) : &own;
        const bool sent = Connection::writeHeader(
                              *c_, RouteFlag::make(ZQ_ROUTE_STARTD, ZQ_ROUTE_SCHEDD, transaction),
                              Machine::kProtocolVersion) &&
                          c_->route(id) && c_->route(dispatchTime) && c_->route(element) &&
                          c_->endofrecord(1);
        c_->decode();
        if (!sent || !c_->skiprecord() || !c_->route(answer_)) answer_ = kNoAnswer;
    }
    static constexpr int kTreeReport = 158;
    int answer() const { return answer_; }
    // Sends the networks; true once the daemon has ended the exchange, its
    // work on the report done.
    bool finish() {
        int networks = 1;
        c_->encode();
        if (!c_->route(networks) || !c_->endofrecord(1)) return false;
        const int fd = c_->get_fd();
        if (::shutdown(fd, SHUT_WR) != 0 || limitReadWait(fd, 30) != 0) return false;
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        return true;
    }

  private:
    std::unique_ptr<ConnectionStream> c_;
    int answer_ = kNoAnswer;
};

// A report checked against the step's dispatch before its 99 is applied
// after the networks came in: by then the step was rejected and started
// anew, and the report of the old dispatch must not move the new one.
TEST(StepStatusProcess, AReportOfAnOlderDispatchHeldAtItsAnswerLeavesTheNewDispatchAlone) {
    struct Case {
        const char *name;
        int transaction;
        const char *ignored;
    } cases[] = {
        {"a machine's report", 63, "STATUS_UPDATE: The transaction dispatch time ("},
        {"a tree report", HeldReport::kTreeReport,
         "H_STATUS_UPDATE: The transaction dispatch time ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A daemon of its own: only its first report asks for the networks.
        StatusSite s;
        ASSERT_TRUE(s.ok);
        auto node = s.node(kNode);
        const std::string id = s.submitStep();
        ASSERT_FALSE(id.empty());
        ASSERT_EQ(s.jobStart(id, kNode), 1);
        ASSERT_TRUE(node->waitFor("order " + id));
        HeldReport late(c.transaction, kNode, s.site.streamPort(), id, Status::STATUS_RUNNING,
                        static_cast<int>(kDispatchTime));
        ASSERT_EQ(late.answer(), 99);

        EXPECT_NE(s.jobStatus(kNode, id, Status::STATUS_REJECTED), -1);
        ASSERT_TRUE(s.cmGot("report 11 " + id));
        ASSERT_TRUE(standin::waitForLines(
            s.site.log(),
            "ZQ: Step " + id + ": state change PENDING(old)->REJECT_PENDING(cur)->IDLE(new)"));
        ASSERT_EQ(s.jobStart(id, {kNode}, Step::SERIAL, kDispatchTime + 1), 1);
        ASSERT_TRUE(node->waitFor("order " + id, 2));

        ASSERT_TRUE(late.finish());
        EXPECT_TRUE(standin::waitForLines(s.site.log(), c.ignored));
        EXPECT_EQ(standin::countLines(s.site.log(), "->STARTING(new)"), 0);
        EXPECT_EQ(standin::countLines(s.site.log(), "->RUNNING(new)"), 0);
        // The new dispatch still runs its road.
        EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING, 0,
                              static_cast<int>(kDispatchTime) + 1),
                  1);
        EXPECT_TRUE(s.cmGot("report 9 " + id + " 5001"));
        EXPECT_EQ(standin::countLines(s.cmEvents(), "report 9 " + id + " 5000"), 0);
    }
}

// A step's end moves it once: the completed (or removed) state is stored
// without the step passing through it and back, and no report of the same
// dispatch moves it afterwards.
TEST(StepStatusProcess, AnEndedStepNeverMovesBack) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, kNode), 1);
    ASSERT_TRUE(node->waitFor("order " + id));
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_STARTING), 99);
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), 1);
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_COMPLETED, 7), 1);
    EXPECT_TRUE(s.cmGot("report 10 " + id + " 5000 7"));
    // A late running report of that dispatch is refused.
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), -1);
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "TERMINATE_JOB: Job " +
                                                        id.substr(0, id.rfind('.')) +
                                                        " is terminating."));
    const std::string change = "ZQ: Step " + id + ": state change ";
    EXPECT_EQ(standin::countLines(s.site.log(), change), 4);
    EXPECT_EQ(standin::countLines(s.site.log(), "COMPLETED(cur)->"), 0);
    EXPECT_EQ(standin::countLines(s.site.log(), "RUNNING(cur)->COMPLETED(new)"), 1);
}

// The recovery starter of a killed starter reports the step vacated; the
// step may not run again, so it is removed: the central manager hears of
// it once, the owner gets one mail, and the removed step stays removed.
TEST(StepStatusProcess, AVacatedStepThatCannotRestartIsReportedAndMailedOnce) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode}, Step::SERIAL, kDispatchTime, false), 1);
    ASSERT_TRUE(node->waitFor("order " + id));
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_STARTING), 99);
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_RUNNING), 1);
    ASSERT_TRUE(s.cmGot("report 9 " + id + " 5000"));

    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_VACATED), 1);
    EXPECT_TRUE(s.cmGot("report 8 " + id + " 5000"));
    const std::string &log = s.site.log();
    ASSERT_TRUE(standin::waitForLines(log, "TERMINATE_JOB: Job " + id.substr(0, id.rfind('.')) +
                                               " is terminating."));
    EXPECT_EQ(standin::countLines(log, "reports status (REMOVED) to CM"), 1);
    EXPECT_EQ(standin::countLines(log, "sendMail : Step " + id), 1);
    EXPECT_EQ(standin::countLines(log, "REMOVED(cur)->"), 0);
    EXPECT_TRUE(standin::waitForLines(s.site.mailPath(), "Non restartable completion state."));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 8 " + id), 1);
    EXPECT_EQ(standin::countLines(s.site.mailPath(), "canceled by"), 0);
}

// At the reject limit with the hold as its action the step is held: it
// is idle with the user-hold bit, stored so, and its start orders are
// refused, also after a restart of the daemon.
TEST(StepStatusProcess, AStepAtTheRejectLimitIsHeldStoredAndNotStarted) {
    StatusSite s("MAX_JOB_REJECT = 1\nACTION_ON_MAX_REJECT = HOLD\n");
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    const std::string id = s.submitStep();
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, kNode), 1);
    ASSERT_TRUE(node->waitFor("order " + id));
    EXPECT_NE(s.jobStatus(kNode, id, Status::STATUS_REJECTED), -1);
    ASSERT_TRUE(s.cmGot("report 11 " + id));
    const std::string &log = s.site.log();
    EXPECT_TRUE(standin::waitForLines(log, "REJECT_STEP: Step " + id +
                                               " put on hold because it has been rejected 1 times."));
    EXPECT_TRUE(standin::waitForLines(s.site.mailPath(), "has been put on user hold"));

    const std::string refused = "JOB_START: Step " + id + " is on hold; the start order is refused.";
    EXPECT_EQ(s.jobStart(id, kNode), -1);
    EXPECT_EQ(standin::countLines(log, refused), 1);
    // Refused orders are no rejects: no second hold, no second report.
    EXPECT_EQ(standin::countLines(log, "put on hold because"), 1);
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 11 " + id), 1);
    EXPECT_EQ(node->count("order " + id), 1);

    ASSERT_TRUE(s.daemon->killHard(kWaitMs));
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.jobStart(id, kNode), -1);
    EXPECT_TRUE(standin::waitForLines(log, refused, 2));
    EXPECT_EQ(node->count("order " + id), 1);
}

// MpichReadyCmd (164) as the starter on from tells it: the step id and
// the master task's port (cut: the id alone). There is no answer; true
// once the daemon has ended the connection.
bool mpichReady(const char *from, int port, const std::string &stepId, int masterPort,
                bool cut = false) {
    auto c = standin::connectFrom(from, "127.0.0.1", port);
    if (!c) return false;
    string id(stepId.c_str());
    bool sent = Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_SCHEDD, 164),
                                        Machine::kProtocolVersion) &&
                c->route(id) && (cut || c->route(masterPort)) && c->endofrecord(1);
    if (!sent) return false;
    ::shutdown(c->get_fd(), SHUT_WR);
    char byte;
    while (::recv(c->get_fd(), &byte, 1, 0) > 0) {
    }
    return true;
}

// The master task's port of an MPICH step goes to every machine of the
// step, with the first machine as the master's, once all of them have
// taken the step; a port told earlier waits for that, and a port told
// later goes at once. Only a machine of the step may tell the port.
TEST(StepStatusProcess, AnMpichStepsMasterPortGoesToEveryMachineOnceAllTookTheStep) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode);
    auto second = s.node(kOtherNode);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    standin::Dispatch d;
    d.machines = {kNode, kOtherNode};
    d.dispatchTime = kDispatchTime;
    d.jobType = Step::PARALLEL;
    d.mpich = true;
    ASSERT_EQ(standin::sendJobStart(standin::kSiteCmAddress, s.site.streamPort(), id, d), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const int port = s.site.streamPort();
    const std::string log = s.site.log();

    // Bad notices change nothing.
    ASSERT_TRUE(mpichReady(kNode, port, id, 4711, true));
    EXPECT_TRUE(standin::waitForLines(log, "MPICH_READY: Cannot receive master port."));
    ASSERT_TRUE(mpichReady(kNode, port, "nosuch.1.0", 4711));
    EXPECT_TRUE(standin::waitForLines(log, "MPICH_READY: Invalid step nosuch.1.0."));
    ASSERT_TRUE(mpichReady(kStranger, port, id, 9999));
    EXPECT_TRUE(standin::waitForLines(
        log, std::string("MPICH_READY: The port for step ") + id + " is ignored: " + kStranger));

    // Told before the machines are ready, the port waits for them.
    ASSERT_TRUE(mpichReady(kNode, port, id, 4711));
    EXPECT_TRUE(standin::waitForLines(log, "MPICH_READY: Received port 4711 for step " + id));
    const int starting = s.jobStatus(kNode, id, Status::STATUS_STARTING);
    EXPECT_TRUE(starting == 99 || starting == 1) << starting;
    EXPECT_EQ(s.jobStatus(kOtherNode, id, Status::STATUS_STARTING), 1);
    const std::string sent = "masterport " + id + " 4711 " + kNode;
    EXPECT_TRUE(primary->waitFor(sent));
    EXPECT_TRUE(second->waitFor(sent));
    EXPECT_TRUE(primary->waitFor("initiate " + id));
    EXPECT_EQ(second->count("initiate " + id), 0);
    EXPECT_EQ(standin::countLines(primary->eventsPath(), "masterport " + id + " 9999"), 0);

    // Told again while every machine is ready, it goes at once.
    ASSERT_TRUE(mpichReady(kOtherNode, port, id, 4712));
    const std::string again = "masterport " + id + " 4712 " + kNode;
    EXPECT_TRUE(primary->waitFor(again));
    EXPECT_TRUE(second->waitFor(again));
    EXPECT_EQ(primary->count(sent), 1);
}

// A first machine that cannot start a parallel step's executable when
// every machine has taken the step: the step is vacated from all of them
// and, once they have vacated it, queued again.
TEST(StepStatusProcess, AParallelStepWhoseExecCannotStartIsVacated) {
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto primary = s.node(kNode, -1);
    auto second = s.node(kOtherNode);
    const std::string id = s.submitStep(Step::PARALLEL);
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(s.jobStart(id, {kNode, kOtherNode}, Step::PARALLEL), 1);
    ASSERT_TRUE(second->waitFor("order " + id));
    const int starting = s.jobStatus(kNode, id, Status::STATUS_STARTING);
    EXPECT_TRUE(starting == 99 || starting == 1) << starting;
    EXPECT_EQ(s.jobStatus(kOtherNode, id, Status::STATUS_STARTING), 1);
    EXPECT_TRUE(primary->waitFor("initiate " + id));
    EXPECT_TRUE(standin::waitForLines(
        s.site.log(), "EXEC_START: Step " + id + " Startd unable to process exec start on " +
                          kNode + ". Vacating job step."));
    EXPECT_TRUE(primary->waitFor("command 56 " + id));
    EXPECT_TRUE(second->waitFor("command 56 " + id));
    EXPECT_EQ(s.jobStatus(kNode, id, Status::STATUS_VACATED), 1);
    EXPECT_EQ(s.jobStatus(kOtherNode, id, Status::STATUS_VACATED), 1);
    EXPECT_TRUE(s.cmGot("report 12 " + id));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "report 9 " + id), 0);
    EXPECT_EQ(primary->count("initiate " + id), 1);
}

// SendJobStep (88) as the starter on from asks for stepId (cut: the
// header alone): the daemon's answer, and with 1 the ids of the steps of
// the job it sent, which the starter acknowledges.
struct FetchedJob {
    int answer = kNoAnswer;
    std::vector<std::string> steps;
};

FetchedJob fetchJobStep(const char *from, int port, const std::string &stepId, bool cut = false) {
    FetchedJob got;
    auto c = standin::connectFrom(from, "127.0.0.1", port);
    if (!c) return got;
    string id(stepId.c_str());
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_SCHEDD, 88),
                                 Machine::kProtocolVersion) ||
        !(cut || c->route(id)) || !c->endofrecord(1))
        return got;
    if (cut) ::shutdown(c->get_fd(), SHUT_WR);
    c->decode();
    int answer = 0;
    if (!c->skiprecord() || !c->route(answer)) return got;
    got.answer = answer;
    if (answer != 1) return got;
    Element *e = nullptr;
    if (!c->skiprecord() || !Element::route_decode(*c, e)) return got;
    if (auto *job = dynamic_cast<Job *>(e)) {
        JobStep::Cursor at = nullptr;
        for (Step *st = job->getFirstJobStep(at); st; st = job->getNextJobStep(at))
            got.steps.push_back(st->id().c_str());
    }
    e->deallocate();
    int ack = 1;
    c->encode();
    if (!c->route(ack) || !c->endofrecord(1)) got.steps.push_back("no acknowledgement sent");
    return got;
}

// The master task's starter gets the step's job with that step alone; a
// machine the step is not on, an unknown step or a cut request get no job.
TEST(StepStatusProcess, AStartersJobFetchCarriesItsOwnStepAlone) {
    registerModelTypes();
    StatusSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    standin::JobShape shape;
    shape.steps = 2;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    shape.executableSizes = {256};
    shape.jcfSize = 0;
    standin::JobNumber number;
    ASSERT_TRUE(standin::submitOnce(s.site.unixPath(), shape, &number).stored());
    const std::string job = number.host + "." + std::to_string(number.number);
    const std::string second = job + ".1";
    ASSERT_EQ(s.jobStart(second, kNode), 1);
    ASSERT_TRUE(node->waitFor("order " + second));
    const int port = s.site.streamPort();

    FetchedJob got = fetchJobStep(kNode, port, second);
    EXPECT_EQ(got.answer, 1);
    EXPECT_EQ(got.steps, std::vector<std::string>{second});
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "SEND_JOB_STEP: Sending step " + second +
                                                        " to Starter on " + kNode));
    EXPECT_EQ(fetchJobStep(kStranger, port, second).answer, 0);
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "SEND_JOB_STEP: Step " + second +
                                                        " refused to " + kStranger));
    EXPECT_EQ(fetchJobStep(kNode, port, job + ".7").answer, 0);
    EXPECT_TRUE(standin::waitForLines(s.site.log(), "SEND_JOB_STEP: Cannot find the data for step " +
                                                        job + ".7."));
    EXPECT_EQ(fetchJobStep(kNode, port, second, true).answer, kNoAnswer);
    EXPECT_TRUE(standin::waitForLines(s.site.log(),
                                      "SEND_JOB_STEP: Error receiving step id from Starter."));
    EXPECT_EQ(fetchJobStep(kNode, port, job + ".0").answer, 0);
    EXPECT_EQ(fetchJobStep(kNode, port, second).steps, std::vector<std::string>{second});
}
}  // namespace
