// The master on a copy of the sample configuration (config/) with the real
// job-queue daemon, execution daemon, starter and resource manager in its
// bin/. With the daemon stand-in as the central manager's program: each
// daemon killed with SIGKILL while 20 jobs are queued comes back, and
// SIGTERM ends them all. With the central manager's stand-in as the
// negotiator: jobs of a user run through the cluster, each step's output
// and exit status come back, and the jobs leave the queue.
#include <gtest/gtest.h>
#include <signal.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"
#include "testing/MasterClusterSite.h"

namespace {
// Upper bound, in milliseconds, on one waitForChild call: a child that hangs turns into a failed
// check after about 30 s instead of blocking the test run.
constexpr long kWaitMs = 30000;

// Polls with WNOHANG every 10 ms. The result is the child's exit status, or 128 plus the signal
// number if a signal ended it (SIGKILL, 9, gives 137), or -1 when time runs out or waitpid fails,
// as it does for a process that is not a child of this one. After a time-out the child is neither
// killed nor reaped.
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

// Keeps a cluster site's directory when the test has failed, and says
// where its daemons' logs are.
struct KeepSiteOnFailure {
    // Declare the guard after its site: locals are destroyed in reverse order, so keep is set
    // before the site's own destructor runs.
    standin::MasterClusterSite &site;
    ~KeepSiteOnFailure() {
        if (!::testing::Test::HasFailure() || site.dir.empty()) return;
        site.keep = true;
        std::fprintf(stderr, "The site is kept: its daemons' logs are in %s/run/log\n",
                     site.dir.c_str());
    }
};

// Stops a master left running by a failed check.
struct MasterGuard {
    // A value of -1 disarms the guard. The tests set it before they stop the master themselves,
    // since a pid that has been reaped may be given to another process.
    int pid = -1;
    ~MasterGuard() {
        // The pid > 0 test matters: kill with -1 would signal every process this one may signal. A
        // master that is already gone makes kill fail, and then there is nothing to wait for.
        if (pid > 0 && kill(pid, SIGTERM) == 0) waitForChild(pid);
    }
};

// Kills the daemons one at a time and takes the master's log as proof of each restart. The log
// keeps its old lines, so the waits after a kill ask for the second occurrence of a message; the
// default count would be met at once by the line from the first start.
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
    // The process startMaster returns is not the lasting master. It is expected to die by SIGKILL,
    // 128 + 9 = 137, once the forked master is ready; that master then passes to this process as
    // subreaper, which is what lets waitForChild collect it at the end.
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
    // Waited for once now and for a second occurrence after the kills: the restarted daemon has to
    // log the same number again, not a fresh range.
    const std::string keyRange = "Setting job key range to 00010000.";
    ASSERT_TRUE(waitFor(cluster.log("ScheddLog"), keyRange));
    ASSERT_TRUE(waitFor(cluster.log("StartdLog"), "Listening on stream port"));

    // 20 jobs in the queue while the daemons die.
    const std::string socket = cluster.dir + "/run/comm/.schedd_sun";
    // The 20 has to agree with the "20 jobs" expected from the restarted daemon below. A submitter
    // that ends with an error makes system() return nonzero and stops the test here.
    ASSERT_EQ(system(("'" SUBMIT_STANDIN "' '" + socket + "' root 20 4096 2048 1 >/dev/null").c_str()),
              0);

    std::vector<int> last;
    for (const char *daemon : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr", "Tarv_negotiator"}) {
        SCOPED_TRACE(daemon);
        const int pid = cluster.pidOf(daemon);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        // The second "started" line must be there before pidOf is asked again, or the pid of the
        // killed process could still be found.
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ", 2));
        EXPECT_NE(cluster.pidOf(daemon), pid);
        EXPECT_EQ(countOf(masterLog, std::string("\"") + daemon + "\" on \"") , 1);
    }
    // The restarted job-queue daemon reads its jobs back and keeps its key
    // base.
    EXPECT_TRUE(waitFor(cluster.log("ScheddLog"), "Job Queue read: 20 jobs."));
    EXPECT_TRUE(waitFor(cluster.log("ScheddLog"), keyRange, 2));
    EXPECT_EQ(countOf(masterLog, "Sending obituary"), 0) << "a SIGKILL is no obituary";

    // Taken after the restarts and before SIGTERM, while the daemons still run, so that their end
    // can be checked by pid afterwards.
    for (const char *daemon : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr", "Tarv_negotiator"})
        last.push_back(cluster.pidOf(daemon));
    guard.pid = -1;
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
    // Signal 0 sends nothing and just asks whether the pid exists. An unreaped zombie still
    // exists, so this also fails if the master left an ended daemon uncollected.
    for (int pid : last) EXPECT_NE(kill(pid, 0), 0) << pid << " is gone";
    EXPECT_EQ(countOf(masterLog, "Shutdown completed, exit status 0"), 1);
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The master's pid: the parent of a daemon it started.
int parentOf(int pid) {
    // Reads the "PPid:" line of /proc: the five characters of the label are skipped and atoi
    // passes over the tab, so "PPid:\t1234" gives 1234. A process that is gone has no such file,
    // and the result is -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("PPid:", 0) == 0) return std::atoi(line.c_str() + 5);
    return -1;
}

// The completion code the central manager heard for a step, or -1.
int completionOf(const std::string &events, const std::string &stepId) {
    // The trailing space ends the step id, so that an id is not matched by a longer one that
    // begins with it. The number after the dispatch value is returned as logged: "report 10 h.7.0
    // 1 768" gives 768, which is exit status 3 shifted left by 8.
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

// A machine configured with neither an execution nor a job-queue daemon:
// its master tells the central manager so, with both flags 0, at the
// first configuration and at every reconfiguration.
TEST(MasterCluster, AMachineWithoutExecutionOrJobQueueDaemonTellsTheCentralManager) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", CM_STANDIN}, {"zqcheckpriv", ZQCHECKPRIV}},
        {});
    KeepSiteOnFailure keepSite{cluster};
    ASSERT_TRUE(cluster.made());
    const std::string admin = cluster.dir + "/Tarv_admin";
    std::string text;
    {
        std::ifstream in(admin);
        for (std::string line; std::getline(in, line);) {
            // Turns the daemons off in the copied administration file. This has to happen before
            // startMaster, as the first announcement checked below already depends on it.
            if (line.find("_runs_here = true") != std::string::npos)
                line.replace(line.find("true"), 4, "false");
            text += line + "\n";
        }
    }
    std::ofstream(admin, std::ios::trunc) << text;

    pid_t caller = cluster.startMaster();
    ASSERT_GT(caller, 0);
    ASSERT_EQ(waitForChild(caller), 128 + SIGKILL) << "released once ready";
    const std::string masterLog = cluster.log("MasterLog");
    ASSERT_TRUE(waitFor(masterLog, "Tarv_negotiator started, pid = "));
    // The forked master's pid is not returned by startMaster, so it is looked up as the parent of
    // a daemon it started. This test leaves the guard armed, and the guard's destructor stops the
    // master.
    MasterGuard guard{parentOf(cluster.pidOf("Tarv_negotiator"))};
    ASSERT_GT(guard.pid, 0);
    const std::string events = cluster.log("NegotiatorLog");
    EXPECT_TRUE(waitFor(events, "daemons run here 0 0"));
    ASSERT_EQ(kill(guard.pid, SIGHUP), 0);
    // The second occurrence can come only after the SIGHUP. The two zero counts below are taken
    // after it, so they cover the first configuration and the reconfiguration.
    EXPECT_TRUE(waitFor(events, "daemons run here 0 0", 2));
    EXPECT_EQ(countOf(masterLog, "Tarv_schedd started"), 0);
    EXPECT_EQ(countOf(masterLog, "Tarv_startd started"), 0);
}

TEST(MasterCluster, JobsOfAUserRunThroughTheClusterAndLeaveTheQueue) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", CM_STANDIN}, {"zqcheckpriv", ZQCHECKPRIV}},
        {{"SCHEDD_DEBUG", "D_JOBFLOW"}});
    KeepSiteOnFailure keepSite{cluster};
    ASSERT_TRUE(cluster.made());
    const std::string script = cluster.dir + "/job.sh";
    // The first argument is echoed to both streams with different prefixes, so swapped or merged
    // output shows up; the second becomes the exit status.
    std::ofstream(script) << "#!/bin/sh\necho \"out $1\"\necho \"err $1\" >&2\nexit $2\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);

    pid_t caller = cluster.startMaster();
    ASSERT_GT(caller, 0);
    ASSERT_EQ(waitForChild(caller), 128 + SIGKILL) << "released once ready";
    const std::string masterLog = cluster.log("MasterLog");
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    MasterGuard guard{parentOf(cluster.pidOf("Tarv_schedd"))};
    ASSERT_GT(guard.pid, 0);
    const std::string scheddLog = cluster.log("ScheddLog");
    ASSERT_TRUE(waitFor(scheddLog, "Setting job key range to"));
    ASSERT_TRUE(waitFor(cluster.log("StartdLog"), "Listening on stream port"));
    const std::string events = cluster.log("NegotiatorLog");
    ASSERT_TRUE(waitFor(events, "ready"));

    struct Case {
        const char *name;
        std::vector<std::string> program;  // the program and its arguments
        const char *output, *error;
        int status;
    } cases[] = {
        {"output, error and status 0", {script, "a", "0"}, "out a\n", "err a\n", 0},
        {"exit status 3", {script, "b", "3"}, "out b\n", "err b\n", 3},
        {"a system program", {"/bin/echo", "hello", "world"}, "hello world\n", "", 0},
    };
    const passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options = {"--program", c.program[0], "--stdio",
                                            cluster.dir + "/stdio"};
        // Each program argument goes as its own "--arg" pair: /bin/echo with hello and world
        // becomes "--arg hello --arg world".
        for (size_t i = 1; i < c.program.size(); ++i) {
            options.push_back("--arg");
            options.push_back(c.program[i]);
        }
        int status = -1;
        std::vector<std::string> lines =
            cluster.submitAs(SUBMIT_STANDIN, users.first, options,
                             {users.first, "1", "0", "0", "1"}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(lines.size(), 1u);
        std::istringstream words(lines[0]);
        std::string word, job;
        ASSERT_TRUE(words >> word >> job);
        // The job's number is what follows the last dot, and ".0" names its step: a job "host.7"
        // has the step "host.7.0" and its output in stdio/7.0.out and stdio/7.0.err.
        const std::string number = job.substr(job.rfind('.') + 1);
        const std::string id = job + ".0";
        // fileText and completionOf do not wait, so the completion report must have arrived before
        // the code and the output files are read.
        ASSERT_TRUE(waitFor(events, "report 10 " + id + " "));
        EXPECT_EQ(completionOf(events, id), c.status << 8);
        const std::string out = cluster.dir + "/stdio/" + number + ".0";
        EXPECT_EQ(fileText(out + ".out"), c.output);
        EXPECT_EQ(fileText(out + ".err"), c.error);
        struct stat st {};
        ASSERT_EQ(stat((out + ".out").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, pw->pw_uid) << "written as the job's user";
        // Waiting for the deletion of each job also prepares the last check: the daemon is killed
        // with an empty queue, not halfway through removing a job.
        EXPECT_TRUE(waitFor(scheddLog, "Job " + job + ", jobRef count decremented to 0. Job deleted."));
    }
    // Nothing is left in the queue: a new job-queue daemon reads no job.
    ASSERT_EQ(kill(cluster.pidOf("Tarv_schedd"), SIGKILL), 0);
    ASSERT_TRUE(waitFor(masterLog, "Tarv_schedd started, pid = ", 2));
    EXPECT_TRUE(waitFor(scheddLog, "Job Queue read: 0 jobs.", 2));

    // The pid is copied first because disarming the guard overwrites it.
    const int master = guard.pid;
    guard.pid = -1;
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
    EXPECT_EQ(countOf(masterLog, "Shutdown completed, exit status 0"), 1);
}

// Each daemon killed in turn while steps run: a new execution daemon takes
// up the steps whose starters outlived its predecessor, and every job ends
// once, with its program's status.
TEST(MasterCluster, EachDaemonKilledWhileJobsRunComesBackAndEveryJobEnds) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    standin::MasterClusterSite cluster(
        TARV_SAMPLE_CONFIG,
        {{"Tarv_master", TARV_MASTER}, {"Tarv_schedd", TARV_SCHEDD}, {"Tarv_startd", TARV_STARTD},
         {"Tarv_starter", TARV_STARTER}, {"Tarv_resource_mgr", TARV_RESMGR},
         {"Tarv_negotiator", CM_STANDIN}, {"zqcheckpriv", ZQCHECKPRIV}},
        {{"SCHEDD_DEBUG", "D_JOBFLOW"}});
    KeepSiteOnFailure keepSite{cluster};
    ASSERT_TRUE(cluster.made());
    // With four starters at most and jobs that sleep for a second, 20 jobs need at least five
    // rounds, which leaves work unfinished while the daemons are being killed.
    ASSERT_TRUE(cluster.setMaxStarters(4));
    const std::string script = cluster.dir + "/job.sh";
    std::ofstream(script) << "#!/bin/sh\nsleep 1\nexit $1\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    ASSERT_EQ(waitForChild(cluster.startMaster()), 128 + SIGKILL);
    const std::string masterLog = cluster.log("MasterLog");
    for (const char *daemon : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ")) << daemon;
    MasterGuard guard{parentOf(cluster.pidOf("Tarv_schedd"))};
    const std::string scheddLog = cluster.log("ScheddLog");
    const std::string keyRange = "Setting job key range to 00010000.";
    ASSERT_TRUE(waitFor(scheddLog, keyRange));
    ASSERT_TRUE(waitFor(cluster.log("StartdLog"), "Listening on stream port"));
    const std::string events = cluster.log("NegotiatorLog");

    // 20 jobs, job i ending with status i % 4.
    std::map<std::string, int> expected;
    for (int i = 0; i < 20; ++i) {
        int status = -1;
        std::vector<std::string> lines = cluster.submitAs(
            SUBMIT_STANDIN, users.first,
            {"--program", script, "--arg", std::to_string(i % 4), "--stdio", cluster.dir + "/stdio"},
            {users.first, "1", "0", "0", "1"}, &status);
        ASSERT_EQ(status, 0);
        ASSERT_EQ(lines.size(), 1u);
        std::istringstream words(lines[0]);
        std::string word, job;
        ASSERT_TRUE(words >> word >> job);
        // Keyed by step id, as the reports are. Job 7, for example, must end with 7 % 4 = 3,
        // reported as 768; each status from 0 to 3 is expected five times.
        expected[job + ".0"] = i % 4;
    }
    ASSERT_TRUE(waitFor(events, "report 9 "));
    for (const char *daemon : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr", "Tarv_negotiator"}) {
        SCOPED_TRACE(daemon);
        const int pid = cluster.pidOf(daemon);
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        ASSERT_TRUE(waitFor(masterLog, std::string(daemon) + " started, pid = ", 2));
        EXPECT_NE(cluster.pidOf(daemon), pid);
    }
    EXPECT_EQ(countOf(masterLog, "Sending obituary"), 0) << "a SIGKILL is no obituary";
    EXPECT_TRUE(waitFor(scheddLog, keyRange, 2)) << "the key base is kept";
    // Every job ends with its program's status (bounded: 3 minutes in all).
    for (long waited = 0; waited < 180000 && countOf(events, "report 10 ") < 20; waited += 200)
        usleep(200000);
    // The wait above ends quietly when its time is up. A step without a report then fails here
    // under its own id, because completionOf gives -1, which no expected status equals.
    for (const auto &[id, status] : expected) {
        EXPECT_EQ(completionOf(events, id), status << 8) << id;
        // Exactly one: a restarted daemon that took up a step again and reported its end a second
        // time would fail here, although the completion code matched.
        EXPECT_EQ(countOf(events, "report 10 " + id + " "), 1) << id;
    }
    const int master = guard.pid;
    guard.pid = -1;
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForChild(master), 0);
}
}  // namespace
