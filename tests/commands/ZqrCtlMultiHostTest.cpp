// zqrctl across the three hosts of the multi-host site, with machine
// authentication on: -g start on host 1 starts its master and, through the
// remote shell (a program that enters the other host's namespaces), runs
// zqrctl start on hosts 2 and 3, whose masters then run there; -g drain
// and resume reach every master over authenticated TCP and the job-queue
// daemon's state; zqrstatus on another host lists the hosts from the
// resource manager over authenticated TCP; -g stop ends them all.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"

namespace {
constexpr long kWaitMs = 30000;

standin::MultiHostShape shape() {
    standin::MultiHostShape s;
    s.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                  {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                  {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                  {"zqrctl", ZQRCTL}, {"zqrstatus", ZQRSTATUS}};
    s.overrides = {{"ZQ_RSH_COMMAND", REMOTE_SHELL}};
    return s;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reaps what has ended; true once no host runs a master.
bool mastersGone(const standin::MultiHostSite &site) {
    for (long waited = 0; waited < kWaitMs; waited += 50) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (site.masterOf(1) <= 0 && site.masterOf(2) <= 0 && site.masterOf(3) <= 0) return true;
        usleep(50000);
    }
    return false;
}

TEST(ZqrCtlMultiHost, GlobalStartDrainAndStopReachEveryHost) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << "the started masters come back to the test";
    standin::MultiHostSite site(TARV_SAMPLE_CONFIG, shape());
    if (site.namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site.why();
    ASSERT_TRUE(site.made()) << site.why();
    {
        std::ofstream hosts(site.dir + "/rsh_hosts");
        for (int i = 1; i <= 3; ++i)
            hosts << site.hostName(i) << " " << site.hostNamespace(i).holder() << " "
                  << site.hostDir(i) << "/Tarv.cfg\n";
    }
    ASSERT_EQ(setenv("REMOTE_SHELL_HOSTS", (site.dir + "/rsh_hosts").c_str(), 1), 0);
    ASSERT_EQ(setenv("TARV_NEGOTIATOR_STANDIN_PLACEMENT", (site.dir + "/placement").c_str(), 1), 0);
    const std::string zqrctl = site.hostDir(1) + "/bin/zqrctl";

    EXPECT_EQ(site.runOn(1, {zqrctl, "-g", "-q", "start"}), 0);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(site.hostName(i));
        EXPECT_TRUE(waitFor(site.log(i, "MasterLog"), "Tarv_master"));
        EXPECT_GT(site.masterOf(i), 0) << "the master runs in the host's own namespaces";
    }
    EXPECT_TRUE(waitFor(site.log(2, "MasterLog"), "Tarv_startd started, pid = "));
    EXPECT_TRUE(waitFor(site.log(3, "MasterLog"), "Tarv_startd started, pid = "));

    // zqrstatus on host 3 asks host 1's resource manager over TCP with
    // host 3's material, and lists the hosts whose daemons reported.
    const std::string listing = site.dir + "/zqrstatus.out";
    bool listed = false;
    for (long waited = 0; waited < kWaitMs && !listed; waited += 200) {
        const int fd = open(listing.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        standin::HostNamespace::Launch launch;
        launch.env = {{"TARV_CONFIG", site.hostDir(3) + "/Tarv.cfg"}};
        launch.stdoutFd = fd;
        const pid_t child = site.hostNamespace(3).spawn({site.hostDir(3) + "/bin/zqrstatus", "host2", "host3"}, launch);
        close(fd);
        int status = -1;
        ASSERT_GT(child, 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const std::vector<std::string> lines = linesOf(listing);
        listed = WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines.size() == 3 &&
                 lines[1].rfind("host2 ", 0) == 0 && lines[2].rfind("host3 ", 0) == 0;
        if (!listed) usleep(200000);
    }
    EXPECT_TRUE(listed) << fileText(listing);

    // Every master hears it; the job-queue daemon of host 1 drains and
    // resumes.
    EXPECT_EQ(site.runOn(1, {zqrctl, "-g", "-q", "drain", "jobmgr"}), 0);
    for (int i = 1; i <= 3; ++i)
        EXPECT_TRUE(waitFor(site.log(i, "MasterLog"),
                            "Got DRAINSCHEDD command from \"root\" with uid = 0 on machine \"host1\""))
            << site.hostName(i);
    EXPECT_TRUE(waitFor(site.log(1, "ScheddLog"), "DRAIN_COMMAND: Schedd is draining."));
    EXPECT_EQ(site.runOn(1, {zqrctl, "-g", "-q", "resume", "jobmgr"}), 0);
    EXPECT_TRUE(waitFor(site.log(1, "ScheddLog"), "RESUME_COMMAND: Schedd is resuming.."));

    // With machine authentication on, a host the cluster does not know is
    // an error of the run, and nothing is started for it.
    EXPECT_EQ(site.runOn(1, {zqrctl, "-h", "nosuchhost", "start"}), 1);

    EXPECT_EQ(site.runOn(1, {zqrctl, "-g", "-q", "stop"}), 0);
    EXPECT_TRUE(mastersGone(site));
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(countOf(site.log(i, "MasterLog"), "Got SHUTDOWN command from \"root\""), 1)
            << site.hostName(i);
}

// rmshm runs the configuration loader at its installed path: each host
// gets one in an overlay of its own /usr/bin (its mount namespace is its
// own), a script that records its arguments.
TEST(ZqrCtlMultiHost, RmshmRunsTheLoaderHereOrOnTheNamedHost) {
    standin::MultiHostSite site(TARV_SAMPLE_CONFIG, shape());
    if (site.namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site.why();
    ASSERT_TRUE(site.made()) << site.why();
    for (int i = 1; i <= 2; ++i) {
        const std::string upper = site.dir + "/usr-bin-" + std::to_string(i);
        ASSERT_EQ(mkdir(upper.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((upper + ".work").c_str(), 0755), 0);
        const std::string loader = upper + "/Tarv_configurator";
        std::ofstream(loader) << "#!/bin/sh\necho \"$*\" >> '" << site.dir << "/loader." << i << "'\n";
        ASSERT_EQ(chmod(loader.c_str(), 0755), 0);
        if (site.runOn(i, {"/usr/bin/mount", "-t", "overlay", "overlay", "-o",
                           "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + upper + ".work",
                           "/usr/bin"}) != 0)
            GTEST_SKIP() << "no overlay mount here";
    }
    {
        std::ofstream hosts(site.dir + "/rsh_hosts");
        for (int i = 1; i <= 3; ++i)
            hosts << site.hostName(i) << " " << site.hostNamespace(i).holder() << " "
                  << site.hostDir(i) << "/Tarv.cfg\n";
    }
    ASSERT_EQ(setenv("REMOTE_SHELL_HOSTS", (site.dir + "/rsh_hosts").c_str(), 1), 0);
    const std::string zqrctl = site.hostDir(1) + "/bin/zqrctl";
    EXPECT_EQ(site.runOn(1, {zqrctl, "rmshm"}), 0);
    EXPECT_EQ(linesOf(site.dir + "/loader.1"), std::vector<std::string>{"-d"});
    EXPECT_EQ(site.runOn(1, {zqrctl, "-h", "host2", "rmshm"}), 0);
    EXPECT_EQ(linesOf(site.dir + "/loader.2"), std::vector<std::string>{"-d"})
        << "run on host 2 through the remote shell";
    EXPECT_EQ(linesOf(site.dir + "/loader.1").size(), 1u);
}

}  // namespace
