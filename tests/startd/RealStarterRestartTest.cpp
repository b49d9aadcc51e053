// The execution daemon with the real step starter: a step's process runs on
// the CPU its starter was pinned to; a daemon killed while
// the starter runs its step is followed by one that takes the step up from
// its status file, and the step's end reaches the job-queue daemon
// through the new daemon; steps whose starters ended, were killed, or
// whose files cannot be read back end as their starters leave them; a step
// the starter cannot run ends at once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
constexpr long kWaitMs = 30000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes whose parent is pid, as /proc shows them now.
std::vector<int> childrenOf(int pid) {
    std::vector<int> children;
    DIR *proc = opendir("/proc");
    if (!proc) return children;
    while (dirent *e = readdir(proc)) {
        const int child = atoi(e->d_name);
        if (child <= 0) continue;
        std::string stat = readFile("/proc/" + std::to_string(child) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        int parent = 0;
        if (fields >> state >> parent && parent == pid) children.push_back(child);
    }
    closedir(proc);
    return children;
}

// A process and everything under it, as /proc shows the tree now, killed.
void killTree(int pid) {
    std::vector<int> all{pid};
    for (size_t i = 0; i < all.size(); ++i)
        for (int child : childrenOf(all[i])) all.push_back(child);
    for (int p : all) ::kill(p, SIGKILL);
}

// Everything under pid, as /proc shows the tree now.
std::vector<int> treeOf(int pid) {
    std::vector<int> all;
    for (int child : childrenOf(pid)) all.push_back(child);
    for (size_t i = 0; i < all.size(); ++i)
        for (int child : childrenOf(all[i])) all.push_back(child);
    return all;
}

std::string commandOf(int pid) {
    std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
    return name.empty() ? name : name.substr(0, name.size() - 1);
}

bool running(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

bool waitGone(int pid) {
    for (long waited = 0; waited < kWaitMs; waited += 20) {
        if (!running(pid)) return true;
        usleep(20000);
    }
    return false;
}

// The site: the real starter beside zqcheckpriv, a job user's home, the
// machine under this host's name, and the job-queue daemon's sink.
class RealStarterRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!users.made) GTEST_SKIP() << users.why;
        pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_TRUE(site.ready());
        // The starter finds zqcheckpriv beside itself.
        const std::string bin = site.dir() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(symlink(TARV_STARTER, (bin + "/Tarv_starter").c_str()), 0);
        ASSERT_EQ(symlink(ZQCHECKPRIV, (bin + "/zqcheckpriv").c_str()), 0);
        ASSERT_EQ(mkdir(home().c_str(), 0755), 0);
        ASSERT_EQ(chown(home().c_str(), pw->pw_uid, pw->pw_gid), 0);
        chmod(site.dir().c_str(), 0755);
        // The step's run directory is made there as its owner.
        chmod(site.execute().c_str(), 01777);
        site.useStarter(bin + "/Tarv_starter");
        site.configure("STARTER_LOG = " + starterLog() + "\nSTARTER_DEBUG = D_ALWAYS\n");
        // The machine under this host's own name, the name the starter
        // knows itself by.
        site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                     "localhost: type = machine\n127.0.0.1: type = machine\n");
        sink = std::make_unique<standin::StatusSink>(site.scheddPort(), events());
        ASSERT_TRUE(sink->listening());
    }

    std::string home() const { return site.dir() + "/home"; }
    std::string starterLog() const { return site.dir() + "/StarterLog"; }
    std::string events() const { return site.dir() + "/schedd-events"; }

    std::string all() const {
        std::string text = "--- schedd\n" + readFile(events()) + "--- log\n" +
                           readFile(site.log()) + "--- starter\n" + readFile(starterLog());
        // A starter still running keeps its own log.
        for (const auto &e : std::filesystem::directory_iterator(site.dir()))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0)
                text += "--- " + e.path().filename().string() + "\n" + readFile(e.path());
        return text;
    }

    std::unique_ptr<standin::SiteProgram> start() {
        auto daemon = site.start(TARV_STARTD);
        EXPECT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << all();
        return daemon;
    }

    // A step of the job user running /bin/sleep seconds, where it is (not
    // fetched from the job-queue daemon).
    std::string startSleep(int job, int seconds) {
        standin::StartOrder order;
        order.machine = host;
        order.jobNumber = job;
        order.user = users.first;
        order.iwd = home();
        order.executable = "/bin/sleep";
        order.checkpointable = true;
        order.arguments = {std::to_string(seconds)};
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        return standin::stepIdOf(order);
    }

    // A step of the job user running a shell script of these lines.
    std::string startScript(int job, const std::string &lines) {
        const std::string script = home() + "/step" + std::to_string(job) + ".sh";
        std::ofstream(script) << "#!/bin/sh\n" << lines;
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(chown(script.c_str(), pw->pw_uid, pw->pw_gid), 0);
        standin::StartOrder order;
        order.machine = host;
        order.jobNumber = job;
        order.user = users.first;
        order.iwd = home();
        order.executable = script;
        order.checkpointable = true;
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        return standin::stepIdOf(order);
    }

    int starterOf(const std::string &id) const {
        StatusFile file(string(site.execute().c_str()), string(id.c_str()));
        int pid = 0;
        return file.restoreInt(6, pid) == 0 ? pid : 0;
    }

    TestUsers &users = TestUsers::get();
    passwd *pw = nullptr;
    standin::StartdSite site{"startd-real"};
    const std::string host = Socket::localHostName().c_str();
    std::unique_ptr<standin::StatusSink> sink;
};

// A parallel step whose whole job the job-queue daemon does not give its
// master starter is rejected: the task-end report and the final status
// reach the daemon, the rejection reaches the job-queue daemon, and the
// step leaves the daemon.
TEST_F(RealStarterRestart, AParallelStepWithoutItsWholeJobIsRejectedAndLeavesTheDaemon) {
    auto daemon = start();
    standin::StartOrder order;
    order.machine = host;
    order.jobNumber = 7;
    order.jobType = 1;
    order.user = users.first;
    order.iwd = home();
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    const std::string id = standin::stepIdOf(order);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REJECTED", 1, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(
        site.log(),
        "Notification of user tasks termination received from Starter for job step " + id, 1,
        kWaitMs))
        << all();
    const std::string moved = site.execute() + "/terminated/job_status." + id;
    struct stat st {};
    for (long waited = 0; waited < kWaitMs && stat(moved.c_str(), &st) != 0; waited += 20)
        usleep(20000);
    EXPECT_EQ(stat(moved.c_str(), &st), 0) << all();
    EXPECT_NE(all().find("Cannot receive job data from schedd on localhost."), std::string::npos)
        << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

TEST_F(RealStarterRestart, ADaemonKilledUnderARunningStarterIsFollowedByOneThatTakesTheStepUp) {
    auto first = start();
    // Long enough to outlive the first daemon, short enough to end here.
    const std::string id = startSleep(1, 4);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    ASSERT_EQ(first->signal(SIGKILL), 0);
    first->exitCode(kWaitMs);
    std::remove(site.log().c_str());

    auto second = start();
    // Taken up from the file and asked for its status: no recovery.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 2, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "60 " + id + " COMPLETED", 1, kWaitMs)) << all();
    const std::string log = readFile(site.log());
    EXPECT_EQ(log.find("Startd could not read Job Status File"), std::string::npos) << all();
    EXPECT_EQ(log.find("Starting Tarv_starter in recovery mode"), std::string::npos) << all();
    struct stat st {};
    EXPECT_EQ(stat((site.execute() + "/terminated/job_status." + id).c_str(), &st), 0) << all();
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}

// Steps in each state a killed daemon can leave them in: the next daemon
// takes each up, and each ends with what its starter made of it.
TEST_F(RealStarterRestart, EveryStepOfAKilledDaemonEndsAsItsStarterLeavesIt) {
    auto first = start();
    const std::string kept = startSleep(1, 10);
    const std::string lost = startSleep(3, 60);
    const std::string asked = startSleep(4, 12);
    const std::string adopted = startSleep(5, 60);
    for (const std::string &id : {kept, lost, asked, adopted})
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    // The last started outlives the daemon by a few seconds only.
    const std::string ended = startSleep(2, 3);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + ended + " RUNNING", 1, kWaitMs)) << all();
    ASSERT_EQ(first->signal(SIGKILL), 0);
    first->exitCode(kWaitMs);
    // While no daemon runs: one step ends, one starter and its job are
    // killed, and one file loses what a rebuild needs.
    const int endedPid = starterOf(ended), lostPid = starterOf(lost);
    ASSERT_GT(endedPid, 1);
    ASSERT_GT(lostPid, 1);
    EXPECT_TRUE(waitGone(endedPid)) << all();
    ASSERT_EQ(standin::countLines(events(), "63 " + ended + " COMPLETED"), 0) << all();
    killTree(lostPid);
    ASSERT_TRUE(waitGone(lostPid));
    {
        StatusFile file(string(site.execute().c_str()), string(asked.c_str()));
        ASSERT_EQ(file.remove(19), StatusFile::OK);
    }

    auto second = start();
    // Taken up from its file: re-reported and ended with its status.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + kept + " COMPLETED", 1, kWaitMs)) << all();
    // Ended while down: its end is reported by the new daemon.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + ended + " COMPLETED", 1, kWaitMs)) << all();
    // Its starter gone: a recovery starter ends it vacated.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + lost + " VACATED", 1, kWaitMs)) << all();
    // Asked of its starter, which answers its job.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + asked + " COMPLETED", 1, kWaitMs)) << all();
    EXPECT_NE(all().find(" Received SEND JOB command."), std::string::npos) << all();
    // Adopted, then killed with its job: ended vacated.
    const int adoptedPid = starterOf(adopted);
    ASSERT_GT(adoptedPid, 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + adopted + " RUNNING", 2, kWaitMs)) << all();
    killTree(adoptedPid);
    EXPECT_TRUE(standin::waitForLines(
        site.log(),
        "Starter " + std::to_string(adoptedPid) + ", taken over at start-up, has ended.", 1,
        kWaitMs))
        << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + adopted + " VACATED", 1, kWaitMs)) << all();
    for (const std::string &id : {kept, ended, lost, asked, adopted}) {
        SCOPED_TRACE(id);
        for (const char *state : {"COMPLETED", "VACATED"})
            EXPECT_LE(standin::countLines(events(), "63 " + id + " " + std::string(state)), 1)
                << all();
        const std::string moved = site.execute() + "/terminated/job_status." + id;
        struct stat st {};
        for (long waited = 0; waited < kWaitMs && stat(moved.c_str(), &st) != 0; waited += 20)
            usleep(20000);
        EXPECT_EQ(stat(moved.c_str(), &st), 0) << all();
    }
    for (const std::string &id : {kept, asked})
        EXPECT_EQ(standin::countLines(events(), "63 " + id + " VACATED"), 0) << all();
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}
// A starter killed under its step: the step's shell and the shell's own
// children, handed to another parent by then, are dead before the step's
// end is reported.
TEST_F(RealStarterRestart, AKilledStartersTaskAndTheShellsChildrenDieBeforeTheStepEnds) {
    auto daemon = start();
    const std::string id = startScript(1, "sleep 300 &\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    // The starter rewrites the file meanwhile.
    int starter = 0;
    for (long waited = 0; waited < kWaitMs && starter <= 1; waited += 20) {
        starter = starterOf(id);
        if (starter <= 1) usleep(20000);
    }
    ASSERT_GT(starter, 1);
    std::vector<int> step;
    for (long waited = 0; waited < kWaitMs; waited += 20) {
        step = treeOf(starter);
        int sleeps = 0;
        for (int pid : step) sleeps += commandOf(pid) == "sleep";
        if (sleeps == 1) break;
        usleep(20000);
    }
    std::string shown;
    for (int pid : step) shown += std::to_string(pid) + " " + commandOf(pid) + "\n";
    ASSERT_EQ(step.size(), 2u) << shown << all();
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " VACATED", 1, kWaitMs)) << all();
    for (int pid : step) {
        EXPECT_FALSE(running(pid)) << pid << " " << commandOf(pid) << "\n" << all();
        if (running(pid)) ::kill(pid, SIGKILL);
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// The CPU list the kernel shows for the process.
std::string allowedList(int pid) {
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", 18);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

// In the LOGICAL mode the step's own process runs on the one CPU its
// starter was pinned to.
TEST_F(RealStarterRestart, AStepsProcessRunsOnTheCpuOfItsStarter) {
    site.configure("STARTER_LOG = " + starterLog() +
                   "\nSTARTER_DEBUG = D_ALWAYS\nCPU_AFFINITY = LOGICAL\n");
    site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                 "localhost: type = machine\n127.0.0.1: type = machine\n");
    auto daemon = start();
    const std::string id = startSleep(1, 3);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
    int starter = 0, sleeper = 0;
    for (long waited = 0; waited < kWaitMs && sleeper == 0; waited += 20) {
        starter = starterOf(id);
        for (int pid : starter > 1 ? treeOf(starter) : std::vector<int>{})
            if (commandOf(pid) == "sleep") sleeper = pid;
        if (sleeper == 0) usleep(20000);
    }
    ASSERT_GT(sleeper, 0) << all();
    const std::string cpu = allowedList(starter);
    EXPECT_EQ(cpu.find_first_not_of("0123456789"), std::string::npos) << cpu;
    EXPECT_EQ(allowedList(sleeper), cpu) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}
}  // namespace
