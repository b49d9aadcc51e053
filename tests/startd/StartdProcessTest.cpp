// The execution daemon as a real process: its command line, the
// configuration it refuses, its environment, its private socket directory,
// its command table and its signals, with the manager stand-ins recording
// what it tells them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/ConnectionFlood.h"
#include "testing/StartdSite.h"

namespace {
using standin::SiteProgram;
using standin::StartdSite;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the daemon with arguments through the shell; its output (both
// streams) and exit status.
int runCaptured(const std::string &arguments, std::string &output) {
    std::string command = std::string(TARV_STARTD) + " " + arguments + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (!p) return -1;
    char buffer[512];
    output.clear();
    while (size_t n = fread(buffer, 1, sizeof buffer, p)) output.append(buffer, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StartdProcess, VersionAndUsage) {
    std::string out;
    EXPECT_EQ(runCaptured("-v", out), 0);
    EXPECT_EQ(out.rfind("Tarv_startd "), 0u) << out;
    EXPECT_NE(out.find("  210\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    for (const char *bad : {"-x", "-ff", "-f -vv"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(runCaptured(bad, out), 1);
        EXPECT_NE(out.find(": Usage: Tarv_startd [-f] [-v] [-d] [-c <directory>]"),
                  std::string::npos)
            << out;
    }
}

class StartdRun : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(site.ready()); }

    // Waits for the banner; false when the daemon ended first.
    bool started(SiteProgram &daemon) {
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return true;
            if (daemon.exitCode(10) != -1) return false;
        }
        return false;
    }

    StartdSite site;
};

TEST_F(StartdRun, OptionsAcceptedAndTheEnvironment) {
    struct Case {
        std::vector<string> argv;
        std::string path;      // the PATH entry the daemon is given
        std::string expected;  // the PATH entry it logs
    } cases[] = {
        {{"Tarv_startd", "-f", "word", "-i", "x", "-c", site.comm().c_str()}, "PATH=/usr/bin",
         "PATH=/usr/bin:/etc:/usr/etc"},
        {{"Tarv_startd", "-f", "-C", "/tmp", "-c", site.comm().c_str(), "-c"}, "",
         "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"},
        // A variable whose name only begins with PATH is not PATH.
        {{"Tarv_startd", "-f", "-c", site.comm().c_str()}, "PATHX=/opt",
         "PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD, c.argv, site.daemonEnv(c.path));
        ASSERT_TRUE(started(*daemon)) << readFile(site.log());
        const std::string log = readFile(site.log());
        EXPECT_EQ(standin::countLines(site.log(), "**          TARV_STARTD STARTING UP          **"),
                  1);
        EXPECT_NE(log.find("New environment\n"), std::string::npos);
        EXPECT_NE(log.find(c.expected + "\n"), std::string::npos) << log;
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
}

TEST_F(StartdRun, ConfigurationsItRefuses) {
    ASSERT_EQ(chmod(site.dir().c_str(), 0755), 0);
    site.write("prolog.sh", "#!/bin/sh\n");  // not executable
    struct Case {
        const char *name;
        std::string extra;
        bool withMachine;
        const char *line;
    } cases[] = {
        {"no machine group", "", false, "This machine does not belong to any machine group."},
        {"no starter", "STARTER =\n", true,
         "No Starter executable specified in config file, aborting"},
        {"no release directory", "RELEASEDIR =\n", true,
         "RELEASEDIR not specified in config file, aborting"},
        {"a prolog that cannot run", "JOB_PROLOG = " + site.dir() + "/prolog.sh\n", true,
         "Access error for prolog program, "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(site.log().c_str());
        site.configure(c.extra, "", c.withMachine);
        auto daemon = site.start(TARV_STARTD);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 1);
        EXPECT_EQ(standin::countLines(site.log(), c.line), 1) << readFile(site.log());
        EXPECT_EQ(standin::countLines(site.log(), "TARV_STARTD STARTING UP"), 0);
    }
}

TEST_F(StartdRun, PrestartedStartersAreClamped) {
    struct Case {
        std::string machine;
        const char *line;
    } cases[] = {
        {"    prestarted_starters = -3\n",
         "Prestarted_starters value can't be negative( -3). The default(1) is used."},
        {"    prestarted_starters = 10\n    max_starters = 4\n    dstg_max_starters = 2\n",
         "Prestarted_Starters value( 10) can't be more the Max_Starters( 4) and "
         "Dstg_Max_Starters(2). Prestarted_Starters are set to Max_Starters + "
         "Dstg_Max_Starters(6)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::remove(site.log().c_str());
        site.configure("", c.machine);
        auto daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(started(*daemon)) << readFile(site.log());
        EXPECT_EQ(standin::countLines(site.log(), c.line), 1) << readFile(site.log());
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
}

TEST_F(StartdRun, TheSocketsLiveInAPrivateDirectory) {
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    struct stat comm {}, dir {}, sock {};
    ASSERT_EQ(stat(site.comm().c_str(), &comm), 0);
    ASSERT_EQ(stat((site.comm() + "/startd").c_str(), &dir), 0);
    ASSERT_EQ(lstat(site.unixPath().c_str(), &sock), 0);
    EXPECT_EQ(comm.st_mode & 0777, 0755u);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
}
}  // namespace

namespace {
TEST_F(StartdRun, TheManagersHearOfTheMachineAndOfTheShutdown) {
    auto cm = site.startCentralManager(CM_STANDIN);
    auto rm = site.startResourceManager(RM_STANDIN);
    ASSERT_TRUE(standin::waitForLines(site.cmEvents(), "ready"));
    ASSERT_TRUE(standin::waitForLines(site.rmEvents(), "ready"));
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    // The machine is announced at start and again after a reconfiguration.
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 120"));
    EXPECT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 120"));
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 120", 2));
    EXPECT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 120", 2));
    EXPECT_EQ(standin::countLines(site.log(), "No previous region manager found"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "no region defined, so I will not send"), 1);
    // A second SIGTERM while the first shutdown runs does nothing more.
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 27"));
    EXPECT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 27"));
    EXPECT_EQ(standin::countLines(site.log(), "Tarv_startd shutting down now."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Queued work completed. Exiting now."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Shutdown completed. Exiting now."), 1);
}

// The context timer's rule read back; a daemon whose parent went shuts
// down at the next tick.
TEST_F(StartdRun, TheContextTimerAndAnOrphanedDaemon) {
    site.configure("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 3\n");
    // The daemon's parent is a shell that the test kills.
    std::string command = "'" + std::string(TARV_STARTD) + "' -f -c '" + site.comm() + "' & wait";
    std::vector<string> env = site.daemonEnv();
    auto shell = site.start("/bin/sh", {"sh", "-c", command.c_str()}, env);
    ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs));
    EXPECT_EQ(standin::countLines(site.log(), "Set POLLING_FREQENCY to 1"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Set POLLS_PER_UPDATE to 3"), 1);
    // Every tick evaluates the machine first.
    EXPECT_TRUE(standin::waitForLines(site.log(), "Exiting evaluate_situation", 2, kWaitMs));
    // Only the shell: the daemon shares its process group.
    ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Tarv_startd has been orphaned! startd will shutdown.",
                                      1, kWaitMs));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Shutdown completed. Exiting now.", 1, kWaitMs));
}

TEST_F(StartdRun, WithoutManagersTheShutdownStillEnds) {
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    // Without POLLING_FREQUENCY and POLLS_PER_UPDATE the defaults apply.
    EXPECT_EQ(standin::countLines(site.log(), "Invalid \"POLLING_FEQUENCY\": 0. Using default."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Set POLLING_FREQENCY to 5"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Set POLLS_PER_UPDATE to 24"), 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Shutdown completed. Exiting now."), 1);
}

TEST_F(StartdRun, SigquitAndSigintEndAtOnceWithOne) {
    struct Case {
        int sig;
        const char *line;
    } cases[] = {{SIGQUIT, "SIGQUIT occurred, shutting down startd."},
                 {SIGINT, "Received SIGINT."}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(started(*daemon)) << readFile(site.log());
        ASSERT_EQ(daemon->signal(c.sig), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 1);
        EXPECT_EQ(standin::countLines(site.log(), c.line), 1);
        EXPECT_EQ(standin::countLines(site.log(), "shutting down now."), 0);
    }
}

TEST_F(StartdRun, SighupRereadsAndAPrologThatCannotRunNowDrains) {
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    site.write("prolog.sh", "#!/bin/sh\n");  // not executable
    site.write("mail.sh", "#!/bin/sh\ncat >> " + site.dir() + "/mails\n");
    ASSERT_EQ(chmod((site.dir() + "/mail.sh").c_str(), 0755), 0);
    site.configure("JOB_PROLOG = " + site.dir() + "/prolog.sh\nMAIL_PROGRAM = " + site.dir() +
                   "/mail.sh\nTARV_ADMIN = root\n");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Access error for prolog program, ", 1, kWaitMs));
    // The administrators hear of it once, with how to resume the daemon.
    EXPECT_TRUE(standin::waitForLines(site.dir() + "/mails", "Subject: Tarvex Reconfig Problem"));
    EXPECT_TRUE(standin::waitForLines(site.dir() + "/mails", "Error accessing job_prolog file: \"" +
                                                                 site.dir() + "/prolog.sh\""));
    EXPECT_TRUE(standin::waitForLines(site.dir() + "/mails", "exec:  zqrctl -h <host> resume."));
    EXPECT_EQ(standin::countLines(site.dir() + "/mails", "Subject: Tarvex Reconfig Problem"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "SIGHUP occurred."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Rereading configuration files."), 1);
    EXPECT_EQ(standin::countLines(site.log(), ", draining node."), 1);
    // The drain runs on its own thread, as any drain does, and mails
    // nothing of its own.
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "Tarv_startd: Drained; no step is started until it is resumed."));
    EXPECT_EQ(daemon->exitCode(0), -1) << "the daemon stays up";
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    // Counted once the daemon is gone: a mail would be sent after the line.
    EXPECT_EQ(standin::countLines(site.log(), "Reporting file I/O error to administrators."), 0);
    EXPECT_EQ(standin::countLines(site.dir() + "/mails", "Subject: Tarvex Problem"), 0);
}

// A transaction the daemon does not serve yet fails and is logged; one from
// a local process that is not a step's starter is refused; the next
// connection is served either way.
TEST_F(StartdRun, UnservedAndRefusedRequestsLeaveTheNextOneServed) {
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    auto send = [&](int number, bool overUnix) {
        int error = 0;
        auto c = overUnix ? Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error)
                          : Connection::open("127.0.0.1", site.streamPort(), SOCK_STREAM, &error);
        if (!c) return false;
        string id("localhost.1.0");
        c->encode();
        if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, number),
                                     210) ||
            !c->route(id) || !c->endofrecord(1))
            return false;
        ::shutdown(c->get_fd(), SHUT_WR);
        char byte;
        while (read(c->get_fd(), &byte, 1) > 0) {
        }
        return true;
    };
    ASSERT_TRUE(send(156, false));
    EXPECT_TRUE(standin::waitForLines(site.log(), "MoveSpoolJobsCmd (156) from "));
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not served by this daemon yet"));
    // SendJobStep for a step that is not here: answered 0, nothing sent.
    ASSERT_TRUE(send(88, true));
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "SEND_JOB_STEP: Unable to locate job data for step localhost.1.0."));
    ASSERT_TRUE(send(156, false));
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not served by this daemon yet", 2));
}
}  // namespace

namespace {
// The intervals each configuration gives the timers, as the daemon logs
// them when it arms them.
TEST_F(StartdRun, TimerIntervalsFollowTheConfiguration) {
    struct Case {
        const char *name;
        std::string extra;
        const char *line;
    } cases[] = {
        {"defaults with accounting", "ACCT = A_ON\n",
         "Timer intervals (ms): context 5000, status 1000, accounting 300000, limit 120000, "
         "accounting and limit 0, terminated steps 3600000."},
        {"accounting due before the limits", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 60\nJOB_LIMIT_POLICY = 600\n",
         "Timer intervals (ms): context 5000, status 1000, accounting 0, limit 0, accounting and "
         "limit 60000, terminated steps 3600000."},
        {"accounting off", "JOB_ACCT_Q_POLICY = 60\nJOB_LIMIT_POLICY = 600\n",
         "Timer intervals (ms): context 5000, status 1000, accounting 0, limit 60000, accounting "
         "and limit 0, terminated steps 3600000."},
        {"the limit period from the polls", "POLLING_FREQUENCY = 2\nPOLLS_PER_UPDATE = 7\n",
         "Timer intervals (ms): context 2000, status 1000, accounting 0, limit 14000, accounting "
         "and limit 0, terminated steps 3600000."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(site.log().c_str());
        site.configure(c.extra);
        auto daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(started(*daemon)) << readFile(site.log());
        EXPECT_EQ(standin::countLines(site.log(), c.line), 1) << readFile(site.log());
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
}

// The machine report goes to both managers at the first tick after a
// reconfiguration, however far off the next regular tick is; with one poll
// per update every tick reports.
TEST_F(StartdRun, TheMachineIsReportedAfterSighupAndEveryPollsPerUpdate) {
    auto cm = site.startCentralManager(CM_STANDIN);
    auto rm = site.startResourceManager(RM_STANDIN);
    ASSERT_TRUE(standin::waitForLines(site.cmEvents(), "ready"));
    ASSERT_TRUE(standin::waitForLines(site.rmEvents(), "ready"));
    site.configure("POLLING_FREQUENCY = 3600\nPOLLS_PER_UPDATE = 3\n");
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    ASSERT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 120"));
    ASSERT_TRUE(standin::waitForLines(site.cmEvents(), "collector 120"));
    EXPECT_EQ(standin::countLines(site.cmEvents(), "collector 20"), 0);
    // The reconfiguration drops POLLS_PER_UPDATE: the value read last stays.
    site.configure("POLLING_FREQUENCY = 3600\n");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 20"));
    EXPECT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 20"));
    // The report names the machine's one group instance, kept across the
    // reconfiguration.
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "instance "));
    EXPECT_EQ(standin::countLines(site.cmEvents(), std::string("instance default.1 1.0.0")),
              standin::countLines(site.cmEvents(), "instance "))
        << readFile(site.cmEvents());
    EXPECT_EQ(standin::countLines(site.log(), "Invalid \"POLLS_PER_UPDATE\". Using default."), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Set POLLS_PER_UPDATE to 3"), 2);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);

    std::remove(site.cmEvents().c_str());
    site.configure("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\n");
    daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 20", 3));
    EXPECT_TRUE(standin::waitForLines(site.rmEvents(), "resmgr 20", 3));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}
}  // namespace

namespace {
// The start-up scan of the execute directory runs while the daemon is
// configured, before the environment is rebuilt and any listener opens.
TEST_F(StartdRun, TheExecuteDirectoryIsScannedBeforeAnyListener) {
    const std::string foreign = site.execute() + "/job_status.foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0755), 0);
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    const std::string log = readFile(site.log());
    const size_t scanned = log.find(foreign + " is not a file of this daemon");
    ASSERT_NE(scanned, std::string::npos) << log;
    struct stat st {};
    EXPECT_NE(lstat(foreign.c_str(), &st), 0) << "a directory at a step file's name goes";
    EXPECT_LT(log.find("TARV_STARTD STARTING UP"), scanned);
    EXPECT_LT(scanned, log.find("New environment\n"));
    EXPECT_LT(scanned, log.find("Listening on stream port"));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}
}  // namespace

namespace {
// Process tracking that a reconfiguration switches on starts at once: a
// freezer root that cannot be mounted then ends the daemon with 1.
TEST_F(StartdRun, TrackingSwitchedOnBySighupStarts) {
    auto daemon = site.start(TARV_STARTD);
    ASSERT_TRUE(started(*daemon)) << readFile(site.log());
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + site.dir() + "/no/such/root\n");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Unable to mount freezer file system."), 1)
        << readFile(site.log());
}
}  // namespace

namespace {
// SIGTERM ends the daemon however many connections are open mid-request:
// idle, trickling, cut inside a request, announcing sizes no peer sends,
// on each listener and for several transactions, in repeated runs.
TEST_F(StartdRun, SigtermEndsTheDaemonUnderConnectionsLeftMidRequest) {
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(started(*daemon)) << readFile(site.log());
        standin::ConnectionFlood flood;
        for (int number : {3, 17, 55, 63, 88, 89})
            flood.open(site.streamPort(), site.unixPath(), number, 8);
        flood.startTrickling();
        EXPECT_GT(flood.size(), 500);
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        // A hang check, not a measure: the bound is far above any end.
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << readFile(site.log());
        if (daemon->exitCode(0) == -1) daemon->signal(SIGKILL);
    }
}
}  // namespace
