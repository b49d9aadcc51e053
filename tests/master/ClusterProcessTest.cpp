// The master on a copy of the sample configuration (config/) with the real
// job-queue daemon, execution daemon, starter and resource manager in its
// bin/, and the daemon stand-in as the central manager's program: each
// daemon killed with SIGKILL comes back, and SIGTERM ends them all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/LogFileLines.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 30000;

std::string run(const std::string &command) {
    return system(command.c_str()) == 0 ? "0" : "failed: " + command;
}

class Cluster {
  public:
    Cluster() {
        char pattern[] = "/tmp/master-cluster-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0755);
        EXPECT_EQ(run("cp '" TARV_SAMPLE_CONFIG "'/* '" + dir + "'"), "0");
        EXPECT_EQ(run("mkdir -p '" + dir + "/bin' '" + dir + "/run/log' '" + dir + "/run/spool' '" +
                      dir + "/run/execute' '" + dir + "/run/comm' '" + dir + "/run/savelogs'"),
                  "0");
        chmod((dir + "/run/comm").c_str(), 0777);
        const std::map<std::string, std::string> programs = {
            {"Tarv_master", TARV_MASTER},       {"Tarv_schedd", TARV_SCHEDD},
            {"Tarv_startd", TARV_STARTD},       {"Tarv_starter", TARV_STARTER},
            {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", DAEMON_STANDIN}};
        for (const auto &[name, path] : programs)
            EXPECT_EQ(symlink(path.c_str(), (dir + "/bin/" + name).c_str()), 0) << name;
        std::ofstream(dir + "/mail.sh") << "#!/bin/sh\ncat >> '" << dir << "/mail.out'\n";
        chmod((dir + "/mail.sh").c_str(), 0755);

        std::map<std::string, std::string> overrides = {
            {"TARV_ADMIN", "root"},
            {"MACHINE_AUTHENTICATION_OFF", "true"},
            {"MAIL_PROGRAM", dir + "/mail.sh"},
            {"MASTER_DEBUG", "D_GENERAL"},
            {"SCHEDD_DEBUG", "D_JOBFLOW"},
        };
        const char *portKeywords[] = {"MASTER_STREAM_PORT",   "MASTER_DGRAM_PORT",
                                      "STARTD_STREAM_PORT",   "STARTD_DGRAM_PORT",
                                      "SCHEDD_STREAM_PORT",   "SCHEDD_STATUS_PORT",
                                      "RESOURCE_MGR_PORT",    "NEGOTIATOR_STREAM_PORT",
                                      "COLLECTOR_DGRAM_PORT"};
        for (int i = 0; i < 9; ++i) {
            EXPECT_GT(ports_[i].port(), 0);
            overrides[portKeywords[i]] = std::to_string(ports_[i].port());
        }
        std::ifstream in(dir + "/Tarv_config");
        std::string text, line;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string keyword;
            words >> keyword;
            if (!overrides.count(keyword)) text += line + "\n";
        }
        for (const auto &[keyword, value] : overrides) text += keyword + " = " + value + "\n";
        std::ofstream(dir + "/Tarv_config", std::ios::trunc) << text;
    }
    ~Cluster() { EXPECT_EQ(run("rm -rf '" + dir + "'"), "0"); }

    std::string log(const std::string &name) const { return dir + "/run/log/" + name; }
    // The pid of the last start of a daemon, from the master's log.
    int pidOf(const std::string &daemon) const {
        int pid = -1;
        const std::string mark = daemon + " started, pid = ";
        for (const std::string &l : linesOf(log("MasterLog"))) {
            size_t at = l.find(mark);
            if (at != std::string::npos) pid = std::stoi(l.substr(at + mark.size()));
        }
        return pid;
    }

    std::string dir;

  private:
    standin::ReservedPort ports_[9];
};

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
    Cluster cluster;
    const std::string events = cluster.dir + "/events";
    pid_t caller = fork();
    if (caller == 0) {
        setenv("TARV_CONFIG", (cluster.dir + "/Tarv.cfg").c_str(), 1);
        setenv("TARV_LOG_DUMP_DIR", cluster.dir.c_str(), 1);
        setenv("TARV_DAEMON_STANDIN_EVENTS", events.c_str(), 1);
        setenv("TARV_DAEMON_STANDIN_DIR", cluster.dir.c_str(), 1);
        const std::string master = cluster.dir + "/bin/Tarv_master";
        execl(master.c_str(), "Tarv_master", "-q", nullptr);
        _exit(127);
    }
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
    // The restarted job-queue daemon keeps its key base.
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
