// The master on a copy of the sample configuration (config/) with the real
// job-queue daemon, execution daemon, starter and resource manager in its
// bin/, and the daemon stand-in as the central manager's program: each
// daemon killed with SIGKILL while 20 jobs are queued comes back, and
// SIGTERM ends them all.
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

#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"

namespace {
constexpr long kWaitMs = 30000;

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

// Stops a master left running by a failed check.
struct MasterGuard {
    int pid = -1;
    ~MasterGuard() {
        if (pid > 0 && kill(pid, SIGTERM) == 0) waitForChild(pid);
    }
};

TEST(MasterCluster, EachRealDaemonKilledComesBackAndSigtermEndsThemAll) {
    // The forking master becomes this test's child once its caller ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", DAEMON_STANDIN}},
        {{"MASTER_DEBUG", "D_GENERAL"}, {"SCHEDD_DEBUG", "D_JOBFLOW"}, {"ALLOW_ROOT_JOBS", "true"}});
    ASSERT_TRUE(cluster.made());
    const std::string events = cluster.dir + "/events";
    pid_t caller = cluster.startMaster();
    ASSERT_GT(caller, 0);
    ASSERT_EQ(waitForChild(caller), 128 + SIGKILL) << "released once ready";
    // The master's pid: the parent of the central manager's stand-in.
    ASSERT_TRUE(waitFor(events, "start Tarv_negotiator"));
    int master = -1;
    {
        std::ifstream in(events);
        std::string word, name, skip;
        ASSERT_TRUE(in >> word >> name >> skip >> skip >> skip >> master);
    }
    MasterGuard guard{master};

    const std::string masterLog = cluster.log("MasterLog");
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    const std::string keyRange = "Setting job key range to 00010000.";
    ASSERT_TRUE(waitFor(cluster.log("ScheddLog"), keyRange));
    ASSERT_TRUE(waitFor(cluster.log("StartdLog"), "Listening on stream port"));

    // 20 jobs in the queue while the daemons die.
    const std::string socket = cluster.dir + "/run/comm/.schedd_sun";
    ASSERT_EQ(system(("'" SUBMIT_STANDIN "' '" + socket + "' root 20 4096 2048 1 >/dev/null").c_str()),
              0);

    std::vector<int> last;
    for (const char *daemon : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr", "Tarv_negotiator"}) {
        SCOPED_TRACE(daemon);
        const int pid = cluster.pidOf(daemon);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ", 2));
        EXPECT_NE(cluster.pidOf(daemon), pid);
        EXPECT_EQ(countOf(masterLog, std::string("\"") + daemon + "\" on \"") , 1);
    }
    // The restarted job-queue daemon reads its jobs back and keeps its key
    // base.
    EXPECT_TRUE(waitFor(cluster.log("ScheddLog"), "Job Queue read: 20 jobs."));
    EXPECT_TRUE(waitFor(cluster.log("ScheddLog"), keyRange, 2));
    EXPECT_EQ(countOf(masterLog, "Sending obituary"), 0) << "a SIGKILL is no obituary";

    for (const char *daemon : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr", "Tarv_negotiator"})
        last.push_back(cluster.pidOf(daemon));
    guard.pid = -1;
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
    for (int pid : last) EXPECT_NE(kill(pid, 0), 0) << pid << " is gone";
    EXPECT_EQ(countOf(masterLog, "Shutdown completed, exit status 0"), 1);
}
}  // namespace
