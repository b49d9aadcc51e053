// The managers' notices against the real daemon: a new central manager or
// resource manager named by this machine (CM_Notify 67, RESD_Notify 193)
// takes the reports and the right to give orders; the resource manager's
// scheduler registrations (210) with the all-jobs event a newly
// registered scheduler gets; the central manager's refetch request (116)
// and cluster failure (187), which vacates the steps it names.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/ContextList.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/model/Status.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "schedd/ScheddModel.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"
#include "testing/SchedulerStandin.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::ControlOrder;
using standin::intField;
using standin::SiteProgram;
using standin::textField;

constexpr long kWaitMs = 20000;
const char *const kNode = standin::kStartdNodes[0];
// Where the managers move to.
const char *const kNewCm = "127.0.0.3";
const char *const kNewResmgr = "127.0.0.4";
// The resource manager the site configures: this machine.
const char *const kResmgr = "127.0.0.1";
const char *const kFiltered = "Filter prevented transaction from executing";

class NoticeSite : public standin::DispatchSite {
  public:
    NoticeSite()
        : standin::DispatchSite({TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}, "0x320088",
                                {kNode, kNewCm, kNewResmgr}) {
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
    }

    std::vector<int> cm(const ControlOrder &order, const char *from = standin::kSiteCmAddress) {
        return standin::cmOrder(from, site.streamPort(), order);
    }
    // An order of this machine's root, on the Unix socket.
    std::vector<int> local(const ControlOrder &order) {
        return standin::apiOrderAs(site.unixPath(), "", order);
    }
    bool logHas(const std::string &text, int times = 1) {
        return standin::waitForLines(site.log(), text, times);
    }
    int logCount(const std::string &text) { return standin::countLines(site.log(), text); }

    // A job of one step for the scheduler (empty: the built-in one); the
    // job's id.
    std::string submitFor(const std::string &schedulerId) {
        standin::JobShape shape;
        passwd *pw = getpwuid(geteuid());
        shape.owner = pw ? pw->pw_name : "root";
        shape.executableSizes = {256};
        shape.schedulerId = schedulerId;
        standin::JobNumber number;
        if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
        return number.host + "." + std::to_string(number.number);
    }
};

ControlOrder order(int number, std::vector<standin::OrderField> fields, int answers = 1) {
    ControlOrder o;
    o.number = number;
    o.fields = std::move(fields);
    o.answers = answers;
    return o;
}

// A list of texts as the daemon reads a Vector<string>: count, increment,
// the texts.
std::vector<standin::OrderField> textList(const std::vector<std::string> &texts) {
    std::vector<standin::OrderField> fields = {intField(static_cast<int>(texts.size())),
                                               intField(5)};
    for (const std::string &t : texts) fields.push_back(textField(t));
    return fields;
}

ControlOrder clusterFailure(const std::string &cluster, const std::vector<std::string> &ids) {
    std::vector<standin::OrderField> fields = {textField(cluster)};
    for (const standin::OrderField &f : textList(ids)) fields.push_back(f);
    return order(187, fields);
}

// The jobs of the scheduler's last all-jobs event.
std::set<std::string> allJobsHeard(const std::string &events) {
    std::set<std::string> jobs;
    std::ifstream in(events);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ZQR_ALL_JOBS_EVENT", 0) != 0) continue;
        jobs.clear();
        std::istringstream words(line.substr(18));
        for (std::string job; words >> job;) jobs.insert(job);
    }
    return jobs;
}

struct Registration {
    std::string id;
    std::string host;
    int port;
};

// SchedulerRegistrationCmd (210) from the machine of address from; true
// once sent whole and the daemon has ended the connection (no answer).
// cutShort ends the request inside the list.
bool sendRegistrations(const char *from, int port, const std::vector<Registration> &regs,
                       int action, bool cutShort = false) {
    auto c = standin::connectFrom(from, "127.0.0.1", port);
    if (!c) return false;
    ContextList<SchedulerRegistration> list;
    list.ownsElements = 1;
    for (const Registration &r : regs) {
        auto *reg = new SchedulerRegistration;
        reg->id = r.id.c_str();
        reg->hostname = r.host.c_str();
        reg->port = r.port;
        UiList<SchedulerRegistration>::cursor_t at = nullptr;
        list.insert_last(reg, at);
    }
    bool sent = Connection::writeHeader(
        *c, RouteFlag::make(ZQ_ROUTE_RESMGR, ZQ_ROUTE_SCHEDD, 210), 210);
    if (cutShort) {
        int count = 3;
        sent = sent && c->route(count);
    } else {
        sent = sent && list.routeFastPath(*c) && c->route(action);
    }
    if (!sent || !c->endofrecord(1)) return false;
    c->decode();
    c->skiprecord();
    return true;
}

// Who gives the orders moves with CM_Notify; what a new manager is sent
// goes to it. A notice without a name changes nothing.
TEST(ManagerNoticesProcess, ANewCentralManagerTakesTheReportsAndTheOrders) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    const std::string newEvents = s.site.dir() + "/new-cm-events";
    SiteProgram newCm(CM_STANDIN, {"cm_standin", kNewCm,
                                   std::to_string(s.site.negotiatorPort()).c_str(),
                                   std::to_string(s.site.collectorPort()).c_str(),
                                   newEvents.c_str()});
    ASSERT_TRUE(standin::waitForLines(newEvents, "ready"));
    const ControlOrder refetch = order(116, {intField(0)});

    EXPECT_TRUE(s.local(order(67, {textField("")}, 0)).empty());
    EXPECT_TRUE(s.logHas("CM_NOTIFY: Cannot receive CM name from master."));
    EXPECT_EQ(s.cm(refetch), std::vector<int>{1});

    const int filtered = s.logCount(kFiltered);
    s.local(order(67, {textField(kNewCm)}, 0));
    EXPECT_TRUE(s.logHas(std::string("CM_NOTIFY: Received new central manager ") + kNewCm));
    // The new manager gets this machine's record, then the job reports.
    EXPECT_TRUE(standin::waitForLines(newEvents, "collector 19"));
    const int arrivedAtOld = standin::countLines(s.cmEvents(), "negotiator 7");
    ASSERT_FALSE(s.submitStep().empty());
    EXPECT_TRUE(standin::waitForLines(newEvents, "negotiator 7"));
    EXPECT_EQ(standin::countLines(s.cmEvents(), "negotiator 7"), arrivedAtOld);
    // The old one's orders are refused now, the new one's served.
    EXPECT_TRUE(s.cm(refetch).empty());
    EXPECT_TRUE(s.logHas(kFiltered, filtered + 1));
    EXPECT_EQ(s.cm(refetch, kNewCm), std::vector<int>{1});
}

// RESD_Notify moves the resource manager: the new one gets this machine's
// record. A notice without a name changes nothing.
TEST(ManagerNoticesProcess, ANewResourceManagerGetsThisMachinesRecord) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    const std::string rmEvents = s.site.dir() + "/new-rm-events";
    SiteProgram rm(RM_STANDIN, {"rm_standin", kNewResmgr,
                                std::to_string(s.site.resmgrPort()).c_str(), rmEvents.c_str()});
    ASSERT_TRUE(standin::waitForLines(rmEvents, "ready"));

    EXPECT_TRUE(s.local(order(193, {textField("")}, 0)).empty());
    EXPECT_TRUE(s.logHas("RESD_NOTIFY: Cannot receive Resource Manager name from master."));
    EXPECT_EQ(standin::countLines(rmEvents, "resmgr 19"), 0);
    s.local(order(193, {textField(kNewResmgr)}, 0));
    EXPECT_TRUE(s.logHas(std::string("RESD_NOTIFY: Received new resource manager ") + kNewResmgr));
    EXPECT_TRUE(standin::waitForLines(rmEvents, "resmgr 19"));
}

// A registered scheduler is sent, at once, every job it may see: its own
// (a job that named no scheduler is the built-in scheduler's by now), or
// every job when it has no id. Cut
// requests and unknown actions change nothing.
TEST(ManagerNoticesProcess, ANewlyRegisteredSchedulerGetsEveryJobItMaySee) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    standin::ReservedPort portA, portAll;
    const std::string heardA = s.site.dir() + "/a-events", heardAll = s.site.dir() + "/all-events";
    standin::SchedulerStandin a("sched-a", "127.0.0.1", portA.port(), heardA);
    standin::SchedulerStandin all("", "127.0.0.1", portAll.port(), heardAll);
    ASSERT_TRUE(a.listening());
    ASSERT_TRUE(all.listening());
    const std::string plain = s.submitFor(""), ofA = s.submitFor("sched-a"),
                      ofB = s.submitFor("sched-b");
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(ofA.empty());
    ASSERT_FALSE(ofB.empty());
    const Registration regA{"sched-a", "127.0.0.1", portA.port()};
    const Registration regAll{"", "127.0.0.1", portAll.port()};
    const int port = s.site.streamPort();

    ASSERT_TRUE(sendRegistrations(kResmgr, port, {regA}, 1, true));
    EXPECT_TRUE(s.logHas("unable to receive the list of SchedulerRegistration objects"));
    ASSERT_TRUE(sendRegistrations(kResmgr, port, {regA}, 7));
    EXPECT_TRUE(s.logHas("ERROR: unrecognized scheduler_registrations_action = 7"));
    EXPECT_EQ(standin::countLines(heardA, "ZQR_ALL_JOBS_EVENT"), 0);

    ASSERT_TRUE(sendRegistrations(kResmgr, port, {regA}, 1));
    ASSERT_TRUE(standin::waitForLines(heardA, "ZQR_ALL_JOBS_EVENT"));
    EXPECT_EQ(allJobsHeard(heardA), (std::set<std::string>{ofA}));
    EXPECT_TRUE(s.logHas("Send ZQR_ALL_JOBS_EVENT to the new registered process, job cont is 1."));

    // The whole list replaces the registrations: only the scheduler
    // without an id is left, and it sees every job.
    ASSERT_TRUE(sendRegistrations(kResmgr, port, {regAll}, 0));
    ASSERT_TRUE(standin::waitForLines(heardAll, "ZQR_ALL_JOBS_EVENT"));
    EXPECT_EQ(allJobsHeard(heardAll), (std::set<std::string>{plain, ofA, ofB}));
    const std::string later = s.submitFor("sched-a");
    ASSERT_FALSE(later.empty());
    EXPECT_TRUE(standin::waitForLines(heardAll, "ZQR_JOB_ADD_EVENT " + later));
    EXPECT_EQ(standin::countLines(heardA, "ZQR_JOB_ADD_EVENT " + later), 0);

    // Unregistered, it hears of no new job.
    ASSERT_TRUE(sendRegistrations(kResmgr, port, {regAll}, 2));
    EXPECT_TRUE(s.logHas("action = UNREGISTER"));
    const std::string last = s.submitFor("");
    ASSERT_FALSE(last.empty());
    EXPECT_TRUE(s.logHas("Send ZQR_JOB_ADD_EVENT for job " + last));
    EXPECT_EQ(standin::countLines(heardAll, "ZQR_JOB_ADD_EVENT " + last), 0);
}

// RefetchJobsTx is answered 1 with and without a list; this cluster is in
// no multicluster, which is logged. A cut list or a forged request gets
// no answer, and the next request is served.
TEST(ManagerNoticesProcess, RefetchJobsIsAnsweredWithAndWithoutAList) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    std::vector<standin::OrderField> listed = {intField(1)};
    for (const standin::OrderField &f : textList({"east", "west"})) listed.push_back(f);
    ControlOrder cut = order(116, listed);
    cut.cutAfter = 4;
    struct Case {
        const char *name;
        ControlOrder request;
        const char *from;
        std::vector<int> answers;
        const char *logged;
    } cases[] = {
        {"without a list", order(116, {intField(0)}), standin::kSiteCmAddress, {1},
         "Multi-cluster environment is not configured."},
        {"with a list", order(116, listed), standin::kSiteCmAddress, {1},
         "Multi-cluster environment is not configured."},
        {"a cut list", cut, standin::kSiteCmAddress, {}, "Error encountered receiving cluster list."},
        {"forged", order(116, {intField(0)}), kNode, {}, kFiltered},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = s.logCount(c.logged);
        EXPECT_EQ(s.cm(c.request, c.from), c.answers);
        EXPECT_TRUE(s.logHas(c.logged, before + 1));
    }
}

// ClusterFailure is answered before its steps are vacated: a running step
// named is vacated on its machine and queued again once the machine has
// vacated it; an unknown step is logged. A forged or cut notice vacates
// nothing.
TEST(ManagerNoticesProcess, AClusterFailureVacatesTheStepsItNames) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kNode);
    ASSERT_TRUE(node->ready());
    const std::string id = s.runningStep(*node, kNode);
    ASSERT_FALSE(id.empty());
    const std::string unknown = "nosuch.9.0";

    const int filtered = s.logCount(kFiltered);
    ControlOrder forged = clusterFailure("east", {id});
    forged.answers = 0;
    s.cm(forged, kNode);
    EXPECT_TRUE(s.logHas(kFiltered, filtered + 1));
    ControlOrder cut = clusterFailure("east", {id, unknown});
    cut.cutAfter = 4;
    EXPECT_TRUE(s.cm(cut).empty());
    EXPECT_TRUE(s.logHas("Error receiving transaction from Central Manager on"));
    EXPECT_EQ(standin::countLines(node->eventsPath(), "command 56 " + id), 0);

    EXPECT_EQ(s.cm(clusterFailure("east", {unknown, id})), std::vector<int>{1});
    EXPECT_TRUE(s.logHas("Received cluster name east from Central Manager on"));
    EXPECT_TRUE(node->waitFor("command 56 " + id));
    EXPECT_TRUE(s.logHas("Could not find corresponding ScheddStep for " + unknown));
    EXPECT_EQ(standin::sendJobStatus(kNode, s.site.streamPort(), id, Status::STATUS_VACATED), 1);
    EXPECT_TRUE(standin::waitForLines(s.cmEvents(), "report 12 " + id));
    standin::Dispatch d;
    d.machines = {kNode};
    EXPECT_EQ(s.jobStart(id, d), 1);
    EXPECT_EQ(standin::countLines(node->eventsPath(), "command 56 " + id), 1);
}

// In a multicluster, a refetch naming a cluster that is down marks it up
// and asks for a contact with its central manager (which this daemon
// logs as not requested); one that is up is left as it is. A cluster
// failure marks the named cluster down again.
TEST(ManagerNoticesProcess, ClusterNoticesMarkTheNamedClusterUpAndDown) {
    installScheddModel();
    NoticeSite s;
    ASSERT_TRUE(s.ok);
    std::string admin = std::string("localhost: type = machine\n    alias = $(HOST)\n") +
                        standin::kSiteCmAddress + ": type = machine\n127.0.0.1: type = machine\n";
    for (const char *n : {kNode, kNewCm, kNewResmgr}) admin += std::string(n) + ": type = machine\n";
    admin += "east: type = cluster\n    local = true\nwest: type = cluster\nnorth: type = cluster\n"
             "mc: type = multicluster\n";
    s.site.write("Tarv_admin", admin);
    s.site.configure("STARTD_STREAM_PORT = " + std::to_string(s.startdPort.port()) + "\n",
                     "0x800320088");
    ASSERT_TRUE(s.daemon->killHard(kWaitMs) && s.start());
    std::vector<standin::OrderField> west = {intField(1)};
    for (const standin::OrderField &f : textList({"west"})) west.push_back(f);
    const std::string contact = "A contact with the central manager of cluster ";

    EXPECT_EQ(s.cm(order(116, west)), std::vector<int>{1});
    EXPECT_TRUE(s.logHas(contact + "west is not requested"));
    EXPECT_EQ(s.cm(order(116, west)), std::vector<int>{1});
    EXPECT_EQ(s.cm(clusterFailure("north", {})), std::vector<int>{1});
    EXPECT_TRUE(s.logHas("Received cluster name north from Central Manager on"));
    EXPECT_EQ(s.cm(order(116, west)), std::vector<int>{1});
    EXPECT_EQ(s.logCount(contact + "west"), 1);
    EXPECT_EQ(s.logCount(contact + "north"), 0);

    EXPECT_EQ(s.cm(clusterFailure("west", {})), std::vector<int>{1});
    EXPECT_TRUE(s.logHas("Received cluster name west from Central Manager on"));
    EXPECT_EQ(s.cm(order(116, west)), std::vector<int>{1});
    EXPECT_TRUE(s.logHas(contact + "west is not requested", 2));
    EXPECT_EQ(s.logCount("Multi-cluster environment is not configured."), 0);
}
}  // namespace
