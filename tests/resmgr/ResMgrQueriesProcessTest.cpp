// The job events of a job-queue daemon (203) into the resource manager's
// store, and the queries (31, 32, 207, 14) answered from the store and the
// machine records: the daemon as a real process, a second machine
// (127.0.0.3) sending the events, and the query client over the daemon's
// Unix socket (the calling user proved) and over TCP (a machine only).
#include <gtest/gtest.h>

#include "runtime/model/Job.h"
#include "runtime/model/QueryParms.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/Step.h"
#include "runtime/security/Credential.h"
#include "testing/ResMgrQueryClient.h"
#include "tests/resmgr/ResMgrSite.h"

namespace {
constexpr const char *kLabel = "ResMgrQueriesProcessTest";
constexpr const char *kMachine = "127.0.0.3";

struct StepShape {
    int state;
    std::string className, group;
};

// A job 127.0.0.3.<number> of the owner with steps in the given shapes.
Job *jobOf(int number, const std::string &owner, const std::vector<StepShape> &steps) {
    Job *job = Job::createJob();
    job->setScheddHost(string(kMachine));
    job->setNumber(number);
    job->setId(string::format("%s.%d", kMachine, number));
    auto *c = new Credential;
    EXPECT_EQ(c->getCredentials(string(owner.c_str())), 0) << owner;
    job->credential(*c);
    for (size_t i = 0; i < steps.size(); ++i) {
        Step *s = Step::createStep();
        s->setNumber(static_cast<int>(i));
        s->stepVars().className = string(steps[i].className.c_str());
        s->stepVars().group = string(steps[i].group.c_str());
        job->addStep(s);
        s->state(steps[i].state);
    }
    return job;
}

// One RmApiEvent from the machine: the acknowledgement, or -1.
int sendEventFrom(const Site &site, const char *machine, RmEvent *event) {
    event->get_ref(kLabel);
    standin::ResMgrAddress from{"", machine, kHost, site.resmgrPort};
    std::optional<int> ack = standin::requestInt(from, 203, ZQ_ROUTE_SCHEDD, [&](ConnectionStream &s) {
        int type = event->sub_type();
        return s.route(type) && event->routeFastPath(s);
    });
    event->rel_ref(kLabel);
    return ack.value_or(-1);
}

int sendEvent(const Site &site, RmEvent *event) { return sendEventFrom(site, kMachine, event); }

int addJob(const Site &site, Job *job) {
    auto *e = new AddJobRmEvent;
    e->job(job);
    return sendEvent(site, e);
}

std::unique_ptr<QueryParms> parmsOf(int flags) {
    auto p = std::make_unique<QueryParms>();
    p->userName = string("root");
    p->userId = 0;
    p->flags = flags;
    return p;
}

std::vector<std::string> idsOf(const standin::ResMgrAnswer &a) {
    std::vector<std::string> ids;
    for (const auto &j : a.jobs) ids.push_back(j.id);
    return ids;
}

class StoreSite : public ::testing::Test {
  protected:
    void SetUp() override {
        site.configure("TARV_ADMIN = root\n");
        resmgr = startResMgr(site);
        local.unixPath = site.unixPath();
        remote.fromAddress = kMachine;
        remote.host = kHost;
        remote.port = site.resmgrPort;
        const std::string J = "127.0.0.3.";
        Job *jobs[] = {
            jobOf(1, "root", {{Step::STATE_IDLE, "small", "g1"}, {Step::STATE_RUNNING, "large", "g2"}}),
            jobOf(2, "daemon", {{Step::STATE_IDLE, "small", "g2"}}),
            jobOf(3, "nobody", {{Step::STATE_COMPLETED, "large", "g1"}}),
        };
        for (Job *j : jobs) ASSERT_EQ(addJob(site, j), 0);
        ASSERT_TRUE(waitFor(site.log(), "received event ZQR_JOB_ADD_EVENT", 3));
    }

    // The daemon's log on a failure, for the reason.
    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string &line : linesOf(site.log()))
            if (line.find("LOCK") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    }

    Site site;
    std::unique_ptr<Program> resmgr;
    standin::ResMgrAddress local, remote;
};

TEST_F(StoreSite, JobQueriesSelectFromTheStoredJobs) {
    const std::string J = "127.0.0.3.";
    struct Case {
        const char *name;
        int flags;
        std::vector<std::string> users, hosts, classes, groups, jobIds, stepIds;
        // Each job with the steps that come with it.
        std::vector<std::pair<std::string, std::vector<std::string>>> jobs;
    } cases[] = {
        {"every job whole", QueryParms::ALL, {}, {}, {}, {}, {}, {},
         {{J + "1", {J + "1.0", J + "1.1"}}, {J + "2", {J + "2.0"}}, {J + "3", {J + "3.0"}}}},
        {"by job ids, the second not stored", 0, {}, {}, {}, {}, {J + "3", J + "9", J + "1"}, {},
         {{J + "3", {J + "3.0"}}, {J + "1", {J + "1.0", J + "1.1"}}}},
        {"two steps of one job: the job once", 0, {}, {}, {}, {}, {}, {J + "1.1", J + "1.0"},
         {{J + "1", {J + "1.0", J + "1.1"}}}},
        {"one step of a job", 0, {}, {}, {}, {}, {}, {J + "1.1"}, {{J + "1", {J + "1.1"}}}},
        {"by user", QueryParms::BY_USER, {"daemon", "nobody"}, {}, {}, {}, {}, {},
         {{J + "2", {J + "2.0"}}, {J + "3", {J + "3.0"}}}},
        {"by user, an empty list", QueryParms::BY_USER, {}, {}, {}, {}, {}, {}, {}},
        {"by class", QueryParms::BY_CLASS, {}, {}, {"large"}, {}, {}, {},
         {{J + "1", {J + "1.1"}}, {J + "3", {J + "3.0"}}}},
        {"by group and class", QueryParms::BY_GROUP | QueryParms::BY_CLASS, {}, {}, {"small"}, {"g2"},
         {}, {}, {{J + "2", {J + "2.0"}}}},
        {"by job manager", QueryParms::BY_HOST, {}, {kMachine}, {}, {}, {}, {},
         {{J + "1", {J + "1.0", J + "1.1"}}, {J + "2", {J + "2.0"}}, {J + "3", {J + "3.0"}}}},
        {"by another job manager", QueryParms::BY_HOST, {}, {"127.0.0.6"}, {}, {}, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto p = parmsOf(c.flags);
        for (const auto &u : c.users) p->users.push_back(string(u.c_str()));
        for (const auto &h : c.hosts) p->hosts.push_back(string(h.c_str()));
        for (const auto &k : c.classes) p->classes.push_back(string(k.c_str()));
        for (const auto &g : c.groups) p->groups.push_back(string(g.c_str()));
        for (const auto &j : c.jobIds) p->jobIds.push_back(string(j.c_str()));
        for (const auto &s : c.stepIds) p->stepIds.push_back(string(s.c_str()));
        standin::ResMgrAnswer a = standin::queryJobs(local, *p);
        EXPECT_EQ(a.ending, 1) << "root is an administrator";
        ASSERT_EQ(a.jobs.size(), c.jobs.size());
        for (size_t i = 0; i < c.jobs.size(); ++i) {
            EXPECT_EQ(a.jobs[i].id, c.jobs[i].first);
            EXPECT_EQ(a.jobs[i].steps, c.jobs[i].second);
        }
    }
    EXPECT_TRUE(waitFor(site.log(), "Job 127.0.0.3.9 does not exist"));
}

// The events change what the queries see: a state change, a step update, a
// refused and an accepted delete, a job manager change, a machine event and
// an all-jobs event that replaces a job.
TEST_F(StoreSite, EventsChangeWhatTheQueriesSee) {
    const std::string J = "127.0.0.3.";
    auto everyJob = [&] { return idsOf(standin::queryJobs(local, *parmsOf(QueryParms::ALL))); };
    {
        auto *del = new DeleteJobRmEvent;
        del->jobId = string((J + "1@" + kMachine).c_str());
        EXPECT_EQ(sendEvent(site, del), 0);
    }
    ASSERT_TRUE(waitFor(site.log(), "not deleted because step 127.0.0.3.1.1 in RUNNING state"));
    EXPECT_EQ(everyJob(), (std::vector<std::string>{J + "1", J + "2", J + "3"}));
    {
        auto *change = new JobStateChangeRmEvent;
        change->stepId = string((J + "1.1").c_str());
        change->state = Step::STATE_COMPLETED;
        EXPECT_EQ(sendEvent(site, change), 0);
        auto *del = new DeleteJobRmEvent;
        del->jobId = string((J + "1").c_str());
        EXPECT_EQ(sendEvent(site, del), 0);
    }
    ASSERT_TRUE(waitFor(site.log(), "Job 127.0.0.3.1 removed from jobpath"));
    EXPECT_EQ(everyJob(), (std::vector<std::string>{J + "2", J + "3"}));

    // A machine event is acknowledged and changes nothing.
    auto *machine = new MachineUpdateRmEvent;
    machine->machines.addHost(string(kMachine));
    EXPECT_EQ(sendEvent(site, machine), 0);
    ASSERT_TRUE(waitFor(site.log(), "received event ZQR_MACHINE_UPDATE_EVENT"));

    // The job-queue daemon's whole list: job 2 replaced by one of two
    // steps, job 4 new, job 3 kept (an all-jobs event replaces, it does
    // not empty).
    auto *all = new AllJobsRmEvent;
    all->addJob(jobOf(2, "daemon", {{Step::STATE_IDLE, "small", "g2"}, {Step::STATE_IDLE, "", ""}}));
    all->addJob(jobOf(4, "root", {{Step::STATE_IDLE, "", ""}}));
    EXPECT_EQ(sendEvent(site, all), 0);
    ASSERT_TRUE(waitFor(site.log(), "received event ZQR_ALL_JOBS_EVENT"));
    standin::ResMgrAnswer a = standin::queryJobs(local, *parmsOf(QueryParms::ALL));
    EXPECT_EQ(idsOf(a), (std::vector<std::string>{J + "2", J + "3", J + "4"}));
    ASSERT_EQ(a.jobs.size(), 3u);
    EXPECT_EQ(a.jobs[0].steps.size(), 2u);

    auto *moved = new JobIdChangedRmEvent;
    moved->oldJobId = string((J + "4@x").c_str());
    moved->jobManager = string("127.0.0.6");
    EXPECT_EQ(sendEvent(site, moved), 0);
    ASSERT_TRUE(waitFor(site.log(), "received event ZQR_JOB_ID_CHANGE_EVENT"));
    auto byHost = parmsOf(QueryParms::BY_HOST);
    byHost->hosts.push_back(string("127.0.0.6"));
    EXPECT_EQ(idsOf(standin::queryJobs(local, *byHost)), (std::vector<std::string>{J + "4"}));
}

// Garbage is answered as the Part says and the next request is served.
TEST_F(StoreSite, BadRequestsChangeNothingAndTheNextIsServed) {
    struct Case {
        const char *name;
        int number;
        std::function<bool(ConnectionStream &)> body;
        int ending;  // what comes back: the ending integer or -1 for nothing
    } cases[] = {
        {"a query without parameters", 31, nullptr, 1},
        {"a query with a text for parameters", 31,
         [](ConnectionStream &s) {
             ElementHolder e(Element::allocate_string(string("x")));
             Element *const p = e.get();
             return s.route(p) != 0;
         },
         1},
        {"a machine query cut short", 32, [](ConnectionStream &s) { int v = 77; return s.route(v) != 0; },
         -1},
        {"a region query cut short", 207, nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(standin::request(local, c.number, c.body).ending, c.ending);
    }
    // Events cut short or of no event type: no acknowledgement, no change;
    // one from a machine that runs no job-queue daemon is refused.
    auto typeOnly = [&](int type) {
        return standin::requestInt(remote, 203, ZQ_ROUTE_SCHEDD,
                                   [type](ConnectionStream &s) { int t = type; return s.route(t) != 0; });
    };
    EXPECT_FALSE(typeOnly(187).has_value());
    EXPECT_FALSE(typeOnly(50).has_value());
    auto *del = new DeleteJobRmEvent;
    del->jobId = string("127.0.0.3.2");
    EXPECT_EQ(sendEventFrom(site, "127.0.0.4", del), -1);
    EXPECT_EQ(countOf(site.log(), "unable to receive event data"), 2);
    standin::ResMgrAnswer a = standin::queryJobs(local, *parmsOf(QueryParms::ALL));
    EXPECT_EQ(a.jobs.size(), 3u);
    EXPECT_EQ(a.ending, 1);
}

// The ending integer comes from the proved user: root over the Unix socket
// when root is listed; 0 over TCP, whatever the request names.
TEST_F(StoreSite, TheEndingIntegerIsTheProvedUsers) {
    auto p = parmsOf(QueryParms::ALL);
    EXPECT_EQ(standin::queryJobs(local, *p).ending, 1);
    EXPECT_EQ(standin::queryJobs(remote, *p).ending, 0);
    EXPECT_EQ(standin::queryJobs(remote, *p).jobs.size(), 3u);
    EXPECT_EQ(standin::activeSchedds(remote).ending, 0);
}

TEST_F(StoreSite, MachinesRegionsAndActiveScheddsFromTheRecords) {
    // 127.0.0.3 reports its job-queue daemon up; 127.0.0.6 down (state 7),
    // then its execution daemon, whose trace line says both are applied.
    EXPECT_TRUE(clientFrom(kMachine, site).scheddInfo({kMachine}));
    EXPECT_TRUE(clientFrom("127.0.0.6", site).scheddInfo({"127.0.0.6", 7}));
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdInfo({"127.0.0.6", 7}));
    ASSERT_TRUE(waitFor(site.log(), "Schedd on machine 127.0.0.3 is up"));
    ASSERT_TRUE(waitFor(site.log(), "Marking startd available in machine object for 127.0.0.6"));
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    standin::ResMgrAnswer all = standin::queryMachines(local, *parmsOf(QueryParms::ALL));
    EXPECT_EQ(all.ending, 1);
    const std::vector<std::string> names = sorted(all.names);
    EXPECT_TRUE(std::find(names.begin(), names.end(), kMachine) != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "127.0.0.6") != names.end());

    auto hosts = parmsOf(QueryParms::BY_HOST);
    for (const char *h : {"127.0.0.6", "127.0.0.5", "127.0.0.9"}) hosts->hosts.push_back(string(h));
    EXPECT_EQ(standin::queryMachines(local, *hosts).names, (std::vector<std::string>{"127.0.0.6"}))
        << "127.0.0.5 is not configured, 127.0.0.9 never reported";

    standin::ResMgrAnswer none = standin::queryMachines(local, *parmsOf(0));
    EXPECT_TRUE(none.names.empty());
    EXPECT_EQ(none.ending, 1);
    standin::ResMgrAnswer regions = standin::queryRegions(local, *parmsOf(QueryParms::ALL));
    EXPECT_TRUE(regions.names.empty()) << "no region is configured";
    EXPECT_EQ(regions.ending, 1);
    EXPECT_EQ(standin::queryRegions(local, *parmsOf(0)).ending, 1);

    standin::ResMgrAnswer schedds = standin::activeSchedds(local);
    EXPECT_EQ(schedds.ending, 1);
    EXPECT_EQ(sorted(schedds.names), (std::vector<std::string>{kMachine}));
}
}  // namespace
