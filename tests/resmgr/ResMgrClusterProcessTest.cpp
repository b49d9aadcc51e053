// The resource manager in the one-machine cluster under the master, with
// the real job-queue daemon, execution daemon and starter: a scheduler
// registers and hears the jobs go through the cluster; the resource
// manager's store follows them, also after the resource manager is killed;
// the registration reaches a restarted job-queue daemon again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Machine.h"
#include "runtime/model/QueryParms.h"
#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"
#include "testing/ReservedPort.h"
#include "testing/ResMgrQueryClient.h"
#include "testing/SchedulerStandin.h"

namespace {
constexpr long kWaitMs = 30000;
// The jobs of the built-in scheduler are the ones this scheduler sees.
constexpr const char *kSchedulerId = "_Tarvek_scheduler_ID_";

int waitForChild(pid_t pid) {
    int status = 0;
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(10000);
    }
    return -1;
}

struct MasterGuard {
    int pid = -1;
    ~MasterGuard() {
        if (pid > 0 && kill(pid, SIGTERM) == 0) waitForChild(pid);
    }
};

int parentOf(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    return -1;
}

// The ids of the jobs the resource manager holds, asked until they are
// what is expected or the wait is over.
std::vector<std::string> storedJobsBecome(const standin::ResMgrAddress &to,
                                          const std::vector<std::string> &expected) {
    QueryParms parms;
    parms.userName = string("root");
    parms.userId = 0;
    parms.flags = QueryParms::ALL;
    std::vector<std::string> ids;
    for (long waited = 0; waited < kWaitMs; waited += 100) {
        ids.clear();
        for (const auto &j : standin::queryJobs(to, parms).jobs) ids.push_back(j.id);
        if (ids == expected) break;
        usleep(100000);
    }
    return ids;
}

struct KeepSiteOnFailure {
    standin::MasterClusterSite &site;
    ~KeepSiteOnFailure() {
        if (!::testing::Test::HasFailure() || site.dir.empty()) return;
        site.keep = true;
        std::fprintf(stderr, "The site is kept: its daemons' logs are in %s/run/log\n",
                     site.dir.c_str());
    }
};
}  // namespace

TEST(ResMgrCluster, ASchedulerHearsTheJobsAndTheStoreFollowsThemOverRestarts) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", CM_STANDIN}, {"zqcheckpriv", ZQCHECKPRIV}},
        {{"RESOURCE_MGR_DEBUG", "D_GENERAL"}, {"SCHEDD_DEBUG", "D_JOBFLOW D_GENERAL"},
         // A restarted resource manager hears of the job-queue daemon at its
         // next report.
         {"SCHEDD_INTERVAL", "2"}});
    KeepSiteOnFailure keepSite{cluster};
    ASSERT_TRUE(cluster.made());
    // The job runs, as the test user, until the gate exists.
    const std::string gate = cluster.dir + "/gate", script = cluster.dir + "/job.sh";
    std::ofstream(script) << "#!/bin/sh\nwhile [ ! -e '" << gate << "' ]; do sleep 0.1; done\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    ASSERT_EQ(waitForChild(cluster.startMaster()), 128 + SIGKILL) << "released once ready";
    const std::string masterLog = cluster.log("MasterLog");
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    MasterGuard guard{parentOf(cluster.pidOf("Tarv_schedd"))};
    ASSERT_GT(guard.pid, 0);
    const std::string scheddLog = cluster.log("ScheddLog"), resmgrLog = cluster.log("ResourceMgrLog");
    ASSERT_TRUE(waitFor(scheddLog, "Setting job key range to"));
    ASSERT_TRUE(waitFor(cluster.log("StartdLog"), "Listening on stream port"));

    auto submit = [&](const std::vector<std::string> &program) {
        std::vector<std::string> options = {"--program", program[0], "--stdio", cluster.dir + "/stdio"};
        for (size_t i = 1; i < program.size(); ++i) {
            options.push_back("--arg");
            options.push_back(program[i]);
        }
        int status = -1;
        std::vector<std::string> lines =
            cluster.submitAs(SUBMIT_STANDIN, users.first, options, {users.first, "1", "0", "0", "1"},
                             &status);
        EXPECT_EQ(status, 0);
        std::string word, job;
        if (lines.size() == 1) std::istringstream(lines[0]) >> word >> job;
        return job;
    };
    // The steps the queries answer name this machine, which a reader of
    // them knows.
    Machine::add_machine(Socket::localHostName());

    // The scheduler registers before any job: the machines come from the
    // resource manager.
    standin::ResMgrAddress resmgr;
    resmgr.unixPath = cluster.dir + "/run/comm/resd_unix_stream";
    standin::ReservedPort port;
    const std::string heard = cluster.dir + "/scheduler-events";
    standin::SchedulerStandin scheduler(kSchedulerId, "127.0.0.1", port.port(), heard);
    ASSERT_TRUE(scheduler.listening());
    ZqrResMgrTarget target;
    target.unixPath = string(resmgr.unixPath.c_str());
    ASSERT_EQ(scheduler.registerWith(target), 0);
    EXPECT_TRUE(waitFor(heard, "ZQR_ALL_MACHINES_EVENT"));
    const std::string listed = std::string("SchedulerRegistration = <") + kSchedulerId;
    ASSERT_TRUE(waitFor(scheddLog, listed));

    // A job that runs until the gate exists: heard as added and started,
    // and held by the resource manager's store.
    const std::string held = submit({script});
    ASSERT_FALSE(held.empty());
    const std::string events = cluster.log("NegotiatorLog");
    ASSERT_TRUE(waitFor(events, "start " + held + ".0 answer"));
    EXPECT_TRUE(waitFor(heard, "ZQR_JOB_ADD_EVENT " + held + " " + held + ".0"));
    EXPECT_TRUE(waitFor(heard, "ZQR_JOB_STEP_STATE_CHANGE_EVENT " + held + ".0"));
    EXPECT_EQ(storedJobsBecome(resmgr, {held}), std::vector<std::string>{held});

    // The resource manager killed while the job runs: the restarted one
    // reads the registration back (the scheduler hears it is up), and the
    // running job-queue daemon's next machine report has it ask for the
    // jobs again, which make the store whole again.
    ASSERT_EQ(kill(cluster.pidOf("Tarv_resource_mgr"), SIGKILL), 0);
    ASSERT_TRUE(waitFor(masterLog, "Tarv_resource_mgr started, pid = ", 2));
    EXPECT_TRUE(waitFor(heard, "ZQR_RESOURCE_MGR_UP_EVENT"));
    EXPECT_EQ(storedJobsBecome(resmgr, {held}), std::vector<std::string>{held});
    EXPECT_EQ(countOf(resmgrLog, "Cannot receive machine from schedd"), 0);
    // A restarted job-queue daemon gets the list again and sends both its
    // jobs again.
    const int before = countOf(scheddLog, listed);
    ASSERT_EQ(kill(cluster.pidOf("Tarv_schedd"), SIGKILL), 0);
    ASSERT_TRUE(waitFor(masterLog, "Tarv_schedd started, pid = ", 2));
    EXPECT_TRUE(waitFor(scheddLog, listed, before + 1));
    EXPECT_TRUE(waitFor(heard, "ZQR_ALL_JOBS_EVENT " + held));
    EXPECT_EQ(storedJobsBecome(resmgr, {held}), std::vector<std::string>{held});

    // The job ends: its deletion is heard and the store lets it go.
    std::ofstream(gate) << "go\n";
    EXPECT_TRUE(waitFor(heard, "ZQR_JOB_DELETE_EVENT " + held));
    EXPECT_EQ(storedJobsBecome(resmgr, {}), std::vector<std::string>{});

    // A new job is heard as added.
    const std::string next = submit({"/bin/true"});
    EXPECT_TRUE(waitFor(heard, "ZQR_JOB_ADD_EVENT " + next));
    EXPECT_TRUE(waitFor(heard, "ZQR_JOB_DELETE_EVENT " + next));

    // Unregistered, it hears no more jobs.
    ASSERT_EQ(scheduler.unregisterFrom(target), 0);
    EXPECT_TRUE(waitFor(scheddLog, "action = UNREGISTER"));
    const std::string last = submit({"/bin/true"});
    EXPECT_TRUE(waitFor(cluster.log("NegotiatorLog"), "report 10 " + last + ".0 "));
    EXPECT_TRUE(waitFor(resmgrLog, "Job " + last + " removed from jobpath"));
    EXPECT_EQ(countOf(heard, "ZQR_JOB_ADD_EVENT " + last), 0);

    const int master = guard.pid;
    guard.pid = -1;
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
}
