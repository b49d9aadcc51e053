// Three hosts, each its own network, host-name and mount namespace with its
// own master, configuration and machine material, and machine
// authentication on: host 1 runs the job-queue daemon, the resource
// manager and the central manager's stand-in as negotiator; hosts 2 and 3
// run execution daemons. A job submitted on host 1 runs on the host the
// negotiator placed it on, its output and exit status come back, and the
// completion reaches the negotiator.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"
#include "tests/master/MultiHostFixture.h"

namespace {
using multihost::FiveHostCluster;
using multihost::MultiHostCluster;
using multihost::fileText;

// The completion code the central manager heard for a step, or -1.
int completionOf(const std::string &events, const std::string &stepId) {
    const std::string mark = "report 10 " + stepId + " ";
    for (const std::string &line : linesOf(events)) {
        if (line.rfind(mark, 0) != 0) continue;
        std::istringstream words(line.substr(mark.size()));
        long dispatched = 0;
        int code = -1;
        if (words >> dispatched >> code) return code;
    }
    return -1;
}

TEST_F(MultiHostCluster, StepsPlacedOnOtherHostsRunWithMachineAuthentication) {
    standin::MultiHostSite &site = *site_;
    const std::string masterLog = site.log(1, "MasterLog");
    EXPECT_EQ(countOf(masterLog, "Tarv_startd started"), 0) << "host 1 runs no execution daemon";
    for (int host : {2, 3}) {
        EXPECT_EQ(countOf(site.log(host, "MasterLog"), "Tarv_schedd started"), 0) << host;
        EXPECT_EQ(countOf(site.log(host, "MasterLog"), "Tarv_negotiator started"), 0) << host;
    }
    for (int host : {1, 2, 3}) {
        const std::string log = site.log(host, host == 1 ? "ScheddLog" : "StartdLog");
        EXPECT_EQ(countOf(log, "machine authentication is off"), 0) << host;
    }
    const std::string script = site.dir + "/job.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"out $1 on $(hostname)\"\necho \"err $1\" >&2\n"
                             "exit $2\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    struct Case {
        const char *name;
        std::vector<std::string> placement;  // none: the next machine in turn
        const char *argument;
        int status;
        const char *host;  // where the step ran
    } cases[] = {
        {"the first machine in turn", {}, "a", 0, "host2"},
        {"the next machine in turn", {}, "b", 3, "host3"},
        {"placed by the test on host 3", {"host3"}, "c", 5, "host3"},
        {"placed by the test on host 2", {"host2"}, "d", 0, "host2"},
    };
    const passwd *pw = getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.placement.empty()) site.placeNextJob(c.placement);
        const std::string job = submit({script, c.argument, std::to_string(c.status)});
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(job.rfind("host1.", 0), 0u) << "the job is host 1's: " << job;
        const std::string number = job.substr(job.rfind('.') + 1);
        const std::string id = job + ".0";
        ASSERT_TRUE(waitFor(events(), "report 10 " + id + " "));
        EXPECT_EQ(completionOf(events(), id), c.status << 8);
        EXPECT_EQ(countOf(events(), "start " + id + " answer 1"), 1);
        const std::string out = site.dir + "/stdio/" + number + ".0";
        EXPECT_EQ(fileText(out + ".out"), std::string("out ") + c.argument + " on " + c.host + "\n");
        EXPECT_EQ(fileText(out + ".err"), std::string("err ") + c.argument + "\n");
        struct stat st {};
        ASSERT_EQ(stat((out + ".out").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid) << "written as the job's user";
        EXPECT_TRUE(
            waitFor(scheddLog(), "Job " + job + ", jobRef count decremented to 0. Job deleted."));
    }

    for (int host : {3, 2, 1}) {
        EXPECT_EQ(site.stopMaster(host), 0) << host;
        EXPECT_EQ(countOf(site.log(host, "MasterLog"), "Shutdown completed, exit status 0"), 1)
            << host;
    }
}

// The negotiator gives a step every machine of its placement; how the
// step then runs down the tree is the job-queue daemon's.
TEST_F(MultiHostCluster, AStepPlacedOnTwoMachinesStartsWithBoth) {
    site_->placeNextJob({"host3", "host2"});
    const std::string job = submit({"/bin/true"});
    ASSERT_FALSE(job.empty());
    const std::string id = job + ".0";
    ASSERT_TRUE(waitFor(events(), "start " + id + " answer "));
    EXPECT_EQ(countOf(events(), "start " + id + " answer 1"), 1);
    EXPECT_EQ(countOf(scheddLog(), "JOB_START: Step " + id + " on (2) servers:"), 1);
    for (int host : {2, 3})
        EXPECT_TRUE(waitFor(site_->log(host, "StartdLog"), "JOB_START: Step " + id + ": Starting"))
            << "the start order reached host " << host;
}

// The resource manager on host 1 announces itself to its master, which
// tells the other masters and its own job-queue daemon (which re-targets
// its queue); they tell their execution daemons. A resource manager started again is announced again.
TEST_F(MultiHostCluster, AStartedResourceManagerIsAnnouncedToTheCluster) {
    standin::MultiHostSite &site = *site_;
    const std::string masterLog = site.log(1, "MasterLog");
    for (int host : {2, 3}) {
        const std::string name = site.hostName(host);
        EXPECT_TRUE(waitFor(masterLog, "Notifying " + name + ", that resource manager is host1"));
        EXPECT_TRUE(waitFor(site.log(host, "MasterLog"),
                            "RESD_NOTIFY: Received new resource manager: host1"))
            << name;
        EXPECT_TRUE(waitFor(site.log(host, "StartdLog"),
                            "RESD_NOTIFY: Received new resource manager host1."))
            << "the master of " << name << " tells its execution daemon";
    }
    EXPECT_TRUE(waitFor(masterLog, "sendRESDnotifications end"));
    EXPECT_TRUE(waitFor(scheddLog(), "RESD_NOTIFY: Received new resource manager host1."));
    EXPECT_EQ(countOf(masterLog, "Notifying host1,"), 0) << "the holder does not tell itself";

    const pid_t resmgr = site.processOn(1, "Tarv_resource_m");
    ASSERT_GT(resmgr, 0);
    ASSERT_EQ(kill(resmgr, SIGKILL), 0);
    EXPECT_TRUE(waitFor(masterLog, "sendRESDnotifications end", 2));
    EXPECT_TRUE(waitFor(scheddLog(), "RESD_NOTIFY: Received new resource manager host1.", 2));
    for (int host : {2, 3})
        EXPECT_TRUE(waitFor(site.log(host, "MasterLog"),
                            "RESD_NOTIFY: Received new resource manager: host1", 2))
            << host;
}

// Announcements host 3's master cannot use: the body missing or cut short,
// and a region manager no region of host 3 has. Each is logged and changes
// nothing; the good one sent after them reaches the execution daemon once.
TEST_F(MultiHostCluster, UnusableAnnouncementsAreLoggedAndChangeNothing) {
    standin::MultiHostSite &site = *site_;
    const std::string masterLog = site.log(3, "MasterLog");
    const std::string startdLog = site.log(3, "StartdLog");
    const std::string notice = "RESD_NOTIFY: Received new resource manager ";
    ASSERT_TRUE(waitFor(startdLog, notice));
    const int told = countOf(startdLog, notice);
    struct Case {
        std::vector<std::string> body;
        const char *line;
    } cases[] = {
        {{"193", "empty"}, "RESD_NOTIFY: Cannot receive resource manager name."},
        {{"67", "garbage"}, "CM_NOTIFY: Cannot receive central manager name."},
        {{"189", "name", "host1"},
         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine host1, which "
         "cannot be the region manager for local machine. So I will ignore this notification."},
        {{"193", "name", "host2"}, "RESD_NOTIFY: Received new resource manager: host2"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {MANAGER_NOTICE, "host3"};
        argv.insert(argv.end(), c.body.begin(), c.body.end());
        EXPECT_EQ(site.runOn(2, argv), 0) << c.line;
        EXPECT_TRUE(waitFor(masterLog, c.line)) << c.line;
    }
    EXPECT_TRUE(waitFor(startdLog, notice + "host2.", 1));
    EXPECT_EQ(countOf(startdLog, notice), told + 1);
    EXPECT_EQ(countOf(startdLog, "CM_NOTIFY: Received new central manager"), 0);
    EXPECT_EQ(countOf(startdLog, "REGION_MGR_NOTIFY: Received new region manager"), 0);
    EXPECT_EQ(countOf(masterLog, "Received new central manager"), 0);
}

TEST_F(FiveHostCluster, AKillReachesEveryHostOfAThreeLevelTree) {
    const std::string id = startTreeStep();
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(killFromTheJobQueueDaemon(id));
    for (int host = 2; host <= 5; ++host) {
        SCOPED_TRACE(site_->hostName(host));
        const std::string log = site_->log(host, "StartdLog");
        EXPECT_TRUE(waitFor(log, "Deleting active job " + id));
        EXPECT_EQ(countOf(log, "Called kill_job(OK)"), 1);
        EXPECT_TRUE(waitFor(site_->log(host, "StarterLog"), id + " Sending REMOVED status"));
    }
    // Every machine's REMOVED is taken, though each was left at its
    // remove order's code: the step ends removed, reported once.
    const std::string job = id.substr(0, id.rfind('.'));
    EXPECT_TRUE(waitFor(scheddLog(), "Job " + job + ", jobRef count decremented to 0. Job deleted."));
    EXPECT_TRUE(waitFor(events(), "report 8 " + id + " "));
    EXPECT_EQ(countOf(events(), "report 8 " + id + " "), 1);
    EXPECT_EQ(countOf(scheddLog(), " Status for machine "), 0) << "no report was refused";
}

// The middle node's execution daemon is gone (its master first, so that
// nothing starts it again): the kill still reaches the hosts below it.
TEST_F(FiveHostCluster, AKillReachesTheChildrenOfADeadMiddleNode) {
    const std::string id = startTreeStep();
    ASSERT_FALSE(id.empty());
    for (const char *name : {"Tarv_master", "Tarv_startd"}) {
        const pid_t pid = site_->processOn(2, name);
        ASSERT_GT(pid, 0) << name;
        ASSERT_EQ(kill(pid, SIGKILL), 0) << name;
    }
    ASSERT_TRUE(killFromTheJobQueueDaemon(id));
    for (int host = 3; host <= 5; ++host) {
        SCOPED_TRACE(site_->hostName(host));
        const std::string log = site_->log(host, "StartdLog");
        EXPECT_TRUE(waitFor(log, "Deleting active job " + id));
        EXPECT_EQ(countOf(log, "Called kill_job(OK)"), 1);
        EXPECT_TRUE(waitFor(site_->log(host, "StarterLog"), id + " Sending REMOVED status"));
    }
    EXPECT_EQ(countOf(site_->log(2, "StartdLog"), "Called kill_job"), 0);
    // The dead node comes back to the job-queue daemon as not reached.
    EXPECT_TRUE(waitFor(scheddLog(), "H_FAILURE:The Hierarchical communication failed on node "
                                     "host2 for step " + id));
}
}  // namespace
