// The one-machine cluster started on the configuration segment alone: the
// loader writes the image of the sample configuration, the master file is
// then turned to a configuration-server source (no files to read), and
// the master and every daemon it starts come up on the image.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <utility>

#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"
#include "tests/configurator/LoaderSite.h"

namespace {
int waitForChild(pid_t pid) {
    int status = 0;
    for (int waited = 0; waited < 3000; ++waited) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(10000);
    }
    return -1;
}

// The value of a keyword line of a configuration file.
std::string valueOf(const std::string &file, const std::string &keyword) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(keyword + " = ", 0) == 0) return line.substr(keyword.size() + 3);
    return "(no " + keyword + ")";
}

int runLoader(const std::string &masterFile) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("TARV_CONFIG", masterFile.c_str(), 1);
        execl(TARV_CONFIGURATOR, "Tarv_configurator", nullptr);
        _exit(127);
    }
    return waitForChild(pid);
}

TEST(ClusterOnSegment, EveryDaemonStartsOnTheImage) {
    loader::LoaderSite machine;  // the IPC namespace and its clean-up
    if (!machine.ready()) GTEST_SKIP() << machine.why();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", DAEMON_STANDIN}});
    ASSERT_TRUE(cluster.made());
    const std::string masterFile = cluster.dir + "/Tarv.cfg";
    ASSERT_EQ(runLoader(masterFile), 0);
    const int key = static_cast<int>(ftok(masterFile.c_str(), 1));
    ASSERT_GE(shmget(key, 0, 0), 0);
    // From here on the configuration is nowhere but in the segment.
    std::ofstream(masterFile, std::ios::trunc)
        << "TarvUserid = root\nTarvGroupid = root\nTarvConfigServer = nowhere.invalid\nTarvConfigShmKey = " << key
        << "\n";

    pid_t caller = cluster.startMaster();
    ASSERT_GT(caller, 0);
    ASSERT_EQ(waitForChild(caller), 128 + SIGKILL) << "released once ready";
    const std::string masterLog = cluster.log("MasterLog");
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        EXPECT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    // Each real daemon listens on the port of the image (the central
    // manager is a stand-in that reads files of its own).
    const std::string config = cluster.dir + "/Tarv_config";
    for (const auto &[log, port] : {std::pair{"ScheddLog", "SCHEDD_STREAM_PORT"},
                                    std::pair{"StartdLog", "STARTD_STREAM_PORT"},
                                    std::pair{"ResourceMgrLog", "RESOURCE_MGR_PORT"}})
        EXPECT_TRUE(waitFor(cluster.log(log), "Listening on stream port " + valueOf(config, port)))
            << log;
    for (const char *log : {"MasterLog", "ScheddLog", "StartdLog", "ResourceMgrLog"})
        EXPECT_EQ(countOf(cluster.log(log), "The configuration could not be read"), 0) << log;

    const int master = [&] {
        std::ifstream in("/proc/" + std::to_string(cluster.pidOf("Tarv_schedd")) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
        return -1;
    }();
    ASSERT_GT(master, 1);
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
}
}  // namespace
