// An external scheduler's start of a step (RmJobStepStartCmd, 217) against
// the real daemon: the step takes the machines the request names and
// starts as a central manager's start order does; the start order reaches
// exactly those machines, and their reports are taken. Refusals: a sender
// that is neither root nor an administrator, unknown steps and machines,
// steps that are not idle, requests that do not fit together.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/model/RmStartJobStepParms.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "schedd/ScheddModel.h"
#include "testing/DispatchSite.h"
#include "testing/JobControlClient.h"
#include "testing/StartdNode.h"
#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using Entry = RmStartJobStepParms::MachineEntry;

constexpr long kWaitMs = 20000;
const char *const kFirst = standin::kStartdNodes[0];
const char *const kSecond = standin::kStartdNodes[1];
const char *const kThird = standin::kStartdNodes[2];
constexpr int kStarted = 1, kRefused = -1, kNotFound = -2, kNotIdle = -3;

class ExternalStartSite : public standin::DispatchSite {
  public:
    ExternalStartSite() : standin::DispatchSite({TARV_SCHEDD, CM_STANDIN, STARTD_STANDIN}) {
        Connection::Limits l;
        l.receiveTimeoutMs = kWaitMs;
        l.sendTimeoutMs = kWaitMs;
        l.connectTimeoutMs = 5000;
        Connection::setLimits(l);
    }

    // A step of an external scheduler; its id.
    std::string submit(int jobType = Step::SERIAL, int tasksPerMachine = 0) {
        standin::JobShape shape;
        passwd *pw = getpwuid(geteuid());
        shape.owner = pw ? pw->pw_name : "root";
        shape.executableSizes = {256};
        shape.jcfSize = 0;
        shape.schedulerId = "an_external_scheduler";
        shape.jobType = jobType;
        shape.tasksPerMachine = tasksPerMachine;
        standin::JobNumber number;
        if (!standin::submitOnce(site.unixPath(), shape, &number).stored()) return "";
        return number.host + "." + std::to_string(number.number) + ".0";
    }

    // The request as user (root when empty) on the Unix socket; the
    // daemon's answers.
    std::vector<int> startStep(RmStartJobStepParms &request, const std::string &user = "") {
        standin::ControlOrder o;
        o.number = 217;
        o.fields = {standin::elementField(&request)};
        return standin::apiOrderAs(site.unixPath(), user, o);
    }

    bool logHas(const std::string &text) { return standin::waitForLines(site.log(), text); }
};

RmStartJobStepParms *request(const std::string &id, const std::vector<Entry> &machines) {
    auto *r = new RmStartJobStepParms;
    r->stepId = id.c_str();
    for (const Entry &m : machines) r->addMachine(m);
    return r;
}

Entry entry(const char *machine, int tasks, std::vector<RmStartJobStepParms::Task> taskList = {}) {
    Entry e;
    e.name = machine;
    e.taskCount = tasks;
    e.tasks = std::move(taskList);
    return e;
}

// Runs f with a request made by make, and frees it.
template <class F>
std::vector<int> with(RmStartJobStepParms *r, F &&f) {
    r->get_ref("test");
    std::vector<int> answers = f(*r);
    r->rel_ref("test");
    return answers;
}

// A serial step goes to the one machine named, and that machine's reports
// move it; a second start of the same step is refused as not idle.
TEST(ExternalStartProcess, ASerialStepStartsOnTheMachineTheSchedulerChose) {
    installScheddModel();
    ExternalStartSite s;
    ASSERT_TRUE(s.ok);
    auto chosen = s.node(kSecond);
    auto other = s.node(kFirst);
    ASSERT_TRUE(chosen->ready());
    ASSERT_TRUE(other->ready());
    const std::string id = s.submit();
    ASSERT_FALSE(id.empty());
    auto start = [&](RmStartJobStepParms &r) { return s.startStep(r); };

    EXPECT_EQ(with(request(id, {entry(kSecond, 1, {{0, {2, 3}}})}), start),
              std::vector<int>{kStarted});
    EXPECT_TRUE(s.logHas("@@@ RmStartJobStep: Step id " + id +
                         " received from Resource Manager Api Process."));
    EXPECT_TRUE(chosen->waitFor("order " + id));
    EXPECT_EQ(other->count("order " + id), 0);
    const int starting = standin::sendJobStatus(kSecond, s.site.streamPort(), id,
                                                Status::STATUS_STARTING, 0, 0);
    EXPECT_TRUE(starting == 99 || starting == 1) << starting;

    EXPECT_EQ(with(request(id, {entry(kFirst, 1)}), start), std::vector<int>{kNotIdle});
    EXPECT_TRUE(s.logHas("Resource Manager JOB_START:  Step  " + id + " whose state is"));
    EXPECT_EQ(other->count("order " + id), 0);
}

// A parallel step takes each machine with its tasks, the master on the
// first; the start order reaches every machine named.
TEST(ExternalStartProcess, AParallelStepStartsOnEveryMachineTheSchedulerChose) {
    installScheddModel();
    ExternalStartSite s;
    ASSERT_TRUE(s.ok);
    auto first = s.node(kFirst);
    auto second = s.node(kSecond);
    auto third = s.node(kThird);
    // A parallel step of an external scheduler takes a job key of the
    // resource manager's range.
    const std::string rmEvents = s.site.dir() + "/rm-events";
    standin::SiteProgram rm(RM_STANDIN, {"rm_standin", "127.0.0.1",
                                         std::to_string(s.site.resmgrPort()).c_str(),
                                         rmEvents.c_str()});
    ASSERT_TRUE(standin::waitForLines(rmEvents, "ready"));
    ASSERT_TRUE(s.daemon->killHard(kWaitMs) && s.start());
    ASSERT_TRUE(s.logHas("Setting job key range to"));
    const std::string id = s.submit(Step::PARALLEL, 2);
    ASSERT_FALSE(id.empty());
    auto start = [&](RmStartJobStepParms &r) { return s.startStep(r); };
    // No node of the step starts three tasks per machine.
    EXPECT_EQ(with(request(id, {entry(kFirst, 3)}), start), std::vector<int>{kRefused});
    EXPECT_TRUE(s.logHas("has no node of 3 tasks per machine"));

    EXPECT_EQ(with(request(id, {entry(kFirst, 2, {{0, {0}}, {1, {1}}}), entry(kThird, 2)}), start),
              std::vector<int>{kStarted});
    EXPECT_TRUE(first->waitFor("order " + id));
    EXPECT_TRUE(third->waitFor("order " + id));
    EXPECT_EQ(second->count("order " + id), 0);
}

// Refusals leave the step idle: it still starts afterwards. A request
// that does not fit together gets no answer, and the next is served.
TEST(ExternalStartProcess, RefusedStartsLeaveTheStepIdle) {
    installScheddModel();
    TestUsers &users = TestUsers::get();
    ASSERT_TRUE(users.made) << users.why;
    ExternalStartSite s;
    ASSERT_TRUE(s.ok);
    auto node = s.node(kFirst);
    const std::string id = s.submit();
    ASSERT_FALSE(id.empty());
    auto start = [&](RmStartJobStepParms &r) { return s.startStep(r); };
    auto asUser = [&](RmStartJobStepParms &r) { return s.startStep(r, users.first); };

    RmStartJobStepParms *withNetwork = request(id, {entry(kFirst, 1)});
    withNetwork->addNetwork({1, 2, "net0", 1, 0});
    RmStartJobStepParms *noTasks = request(id, {entry(kFirst, 0)});
    RmStartJobStepParms *noId = request("", {entry(kFirst, 1)});
    struct Case {
        const char *name;
        RmStartJobStepParms *request;
        bool asRoot;
        std::vector<int> answers;
        std::string logged;
    } cases[] = {
        {"another user", request(id, {entry(kFirst, 1)}), false, {kRefused},
         "is not started: the sender is neither root nor an administrator"},
        {"unknown step", request("nosuch.7.0", {entry(kFirst, 1)}), true, {kNotFound},
         "JOB_START:  Step nosuch.7.0 cannot be found in Schedd."},
        {"unknown machine", request(id, {entry("nosuchmachine", 1)}), true, {kRefused},
         "machine nosuchmachine is not known"},
        {"network usages", withNetwork, true, {kRefused}, "network usages are not kept"},
        {"no tasks", noTasks, true, {}, "Could not receive start job step parms"},
        {"no step id", noId, true, {}, "Could not receive start job step parms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = standin::countLines(s.site.log(), c.logged);
        EXPECT_EQ(c.asRoot ? with(c.request, start) : with(c.request, asUser), c.answers);
        EXPECT_TRUE(standin::waitForLines(s.site.log(), c.logged, before + 1));
    }
    EXPECT_EQ(node->count("order " + id), 0);
    EXPECT_EQ(with(request(id, {entry(kFirst, 1)}), start), std::vector<int>{kStarted});
    EXPECT_TRUE(node->waitFor("order " + id));
}
}  // namespace
