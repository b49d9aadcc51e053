// Steps pinned to CPUs by the real execution daemon in the LOGICAL mode: the
// daemon runs on two CPUs, so its table has two entries; each starter runs
// on its own CPU as the kernel shows it, a third step is rejected while both
// are held, a daemon killed under its pinned steps is followed by one that
// gives each running starter its entry again, and an ended step's CPU goes
// to the next step. A step's status carries the node's SMT state, and a
// parallel step that keeps the node to itself has the threads switched as
// it asks while it runs and back to the boot state at its end.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using standin::SiteProgram;
using standin::StartOrder;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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

class CpuAffinityProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        cpu_set_t own;
        ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
            if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
        if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.debugFlags = "0x4000120088";
        site.configure("CPU_AFFINITY = LOGICAL\n");
        ASSERT_TRUE(sink.listening());
    }

    // The daemon on the two CPUs only (it inherits the mask of the thread
    // that starts it).
    std::unique_ptr<SiteProgram> startDaemon() {
        cpu_set_t saved, two;
        EXPECT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        CPU_ZERO(&two);
        for (int cpu : cpus) CPU_SET(cpu, &two);
        EXPECT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                                 site.daemonEnv());
        sched_setaffinity(0, sizeof saved, &saved);
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    // A step whose starter reports it running and ends at CompleteJob.
    std::string startStep(int job) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, "state 4\nwait\nstate 11\nexit 0\n");
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        return id;
    }

    int starterOf(const std::string &id) const {
        StatusFile file(string(site.execute().c_str()), string(id.c_str()));
        int pid = 0;
        return file.restoreInt(6, pid) == 0 ? pid : 0;
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- starter\n" +
               readFile(site.starterEvents()) + "--- log\n" + readFile(site.log());
    }

    std::vector<int> cpus;
    standin::StartdSite site;
    standin::StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
};

TEST_F(CpuAffinityProcess, StepsArePinnedAndARestartedDaemonKeepsTheirCpus) {
    auto first = startDaemon();
    const std::string a = startStep(1), b = startStep(2);
    for (const std::string &id : {a, b})
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    const int pidA = starterOf(a), pidB = starterOf(b);
    ASSERT_GT(pidA, 1);
    ASSERT_GT(pidB, 1);
    const std::string cpuA = allowedList(pidA), cpuB = allowedList(pidB);
    const std::set<std::string> two{std::to_string(cpus[0]), std::to_string(cpus[1])};
    EXPECT_EQ((std::set<std::string>{cpuA, cpuB}), two) << all();
    // No CPU is free for a third step.
    const std::string c = startStep(3);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + c + " REJECTED")) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "All available CPUs on this machine are "
                                                  "currently busy"))
        << all();

    ASSERT_TRUE(first->killHard(kWaitMs));
    auto second = startDaemon();
    for (const std::string &id : {a, b})
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 2)) << all();
    // Both entries are held by the running starters again.
    const std::string d = startStep(4);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + d + " REJECTED")) << all();
    EXPECT_EQ(allowedList(pidA), cpuA);
    EXPECT_EQ(allowedList(pidB), cpuB);
    // The step on the table's second entry ends: its CPU, not the first
    // entry's, goes to the next step.
    const bool aOnSecond = cpuA == std::to_string(cpus[1]);
    const std::string ender = aOnSecond ? a : b, stayer = aOnSecond ? b : a;
    const int enderPid = aOnSecond ? pidA : pidB;
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), ender), 1);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + ender + " COMPLETED")) << all();
    ASSERT_TRUE(standin::waitForLines(site.log(), "Starter " + std::to_string(enderPid) +
                                                      ", taken over at start-up, has ended."))
        << all();
    const std::string e = startStep(5);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + e + " RUNNING")) << all();
    EXPECT_EQ(allowedList(starterOf(e)), std::to_string(cpus[1])) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + e + " REJECTED"), 0) << all();

    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), stayer), 1);
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), e), 1);
    for (const std::string &id : {stayer, e})
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}
// A machine whose device tree counts cores: its SMT state, found at
// start-up, goes with every status of a step.
TEST_F(CpuAffinityProcess, AStepsStatusCarriesTheNodesSmtState) {
    const std::string sys = site.dir() + "/sys", tree = site.dir() + "/device-tree";
    for (int k = 0; k < 4; ++k) {
        const std::string cpu = sys + "/devices/system/cpu/cpu" + std::to_string(k);
        std::filesystem::create_directories(cpu);
        std::ofstream(cpu + "/physical_id") << k << "\n";
        std::ofstream(cpu + "/online") << "1\n";
    }
    for (int c = 0; c < 2; ++c)
        std::filesystem::create_directories(tree + "/cpus/PowerPC,POWER8@" + std::to_string(c));
    site.configure("SYS_ROOT = " + sys + "\nDEVICE_TREE_ROOT = " + tree + "\n");
    auto daemon = startDaemon();
    const std::string a = startStep(1);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + a + " RUNNING")) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + a + " RUNNING ack 1 smt 1"), 1) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Got the SMT original boot state = SMT_ON"))
        << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), a), 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + a + " COMPLETED ack 1 smt 1")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// 8 CPUs in 2 cores of 4 threads; online holds the byte of each CPU.
void smtMachine(const std::string &sys, const std::string &tree, const std::string &online) {
    for (int k = 0; k < 8; ++k) {
        const std::string cpu = sys + "/devices/system/cpu/cpu" + std::to_string(k);
        std::filesystem::create_directories(cpu);
        std::ofstream(cpu + "/physical_id") << k << "\n";
        if (online[k] != '-') std::ofstream(cpu + "/online") << online[k] << "\n";
    }
    for (int c = 0; c < 2; ++c)
        std::filesystem::create_directories(tree + "/cpus/PowerPC,POWER8@" + std::to_string(c));
}

std::string onlineBytes(const std::string &sys) {
    std::string bytes;
    for (int k = 0; k < 8; ++k) {
        std::ifstream in(sys + "/devices/system/cpu/cpu" + std::to_string(k) + "/online");
        char c = '-';
        in.get(c);
        bytes += c;
    }
    return bytes;
}

TEST_F(CpuAffinityProcess, AStepThatKeepsTheNodeHasSmtAsItAsksWhileItRuns) {
    struct Case {
        const char *name;
        int jobType, smt, nodeUsage;
        const char *boot, *running, *after;
        const char *line;  // a line the daemon logs
    } cases[] = {
        {"off for the step", 1, 0, 2, "11111111", "10001000", "11111111",
         "SMT is not requested for step"},
        {"on for the step", 1, 1, 3, "10001000", "11111111", "10001000",
         "Enable SMT successfully"},
        {"on, then partial again", 1, 1, 2, "11001100", "11111111", "11001100",
         "Enable SMT successfully"},
        {"a shared node", 1, 0, 0, "11111111", "11111111", "11111111",
         "node_usage is not specified to not_shared"},
        {"as is", 1, 2, 2, "10001000", "10001000", "10001000", "SMT is requested to be AS IS"},
        {"a serial step", 0, 0, 2, "11111111", "11111111", "11111111",
         "Got the SMT original boot state = SMT_ON"},
        // CPU 6 has no online file: the switch fails and what was switched
        // goes back on; the step runs.
        {"a failed switch", 1, 0, 2, "111111-1", "111111-1", "111111-1",
         "Try restoring the SMT state to SMT_ON after above failure"},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sys = site.dir() + "/sys" + std::to_string(job),
                          tree = site.dir() + "/device-tree" + std::to_string(job);
        smtMachine(sys, tree, c.boot);
        site.configure("SYS_ROOT = " + sys + "\nDEVICE_TREE_ROOT = " + tree + "\n");
        auto daemon = startDaemon();
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job++;
        order.jobType = c.jobType;
        order.smt = c.smt;
        order.nodeUsage = c.nodeUsage;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, "state 4\nwait\nstate 11\nexit 0\n");
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
        EXPECT_EQ(onlineBytes(sys), c.running) << all();
        EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
        // The node is put back before the step's files move to the
        // terminated directory.
        const std::string moved = site.execute() + "/terminated/job_status." + id;
        for (long waited = 0; waited < kWaitMs && !std::filesystem::exists(moved); waited += 20)
            usleep(20000);
        EXPECT_TRUE(std::filesystem::exists(moved)) << all();
        EXPECT_EQ(onlineBytes(sys), c.after) << all();
        EXPECT_GE(standin::countLines(site.log(), c.line), 1) << all();
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    }
}
}  // namespace
