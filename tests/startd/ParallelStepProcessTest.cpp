// Parallel steps through the real daemon and the real starter, on real
// processes of a job user: the master starter fetches the whole job from
// the job-queue daemon, opens its passed-connection socket once set up,
// starts the master task only on InitiateExecutable, and starts a task on
// each connection the master task's requests have passed to it, the task's
// standard streams being that connection; an MPICH step's tasks are
// started with the spawners.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/ProcTree.h"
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

bool waitUntil(const std::function<bool()> &done) {
    for (long waited = 0; waited < kWaitMs; waited += 20) {
        if (done()) return true;
        usleep(20000);
    }
    return done();
}

// One XDR record holding the int v, as it travels.
std::string intRecord(int v) {
    uint32_t words[2] = {htonl(0x80000004u), htonl(static_cast<uint32_t>(v))};
    return std::string(reinterpret_cast<const char *>(words), sizeof words);
}

class ParallelStepProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!users.made) GTEST_SKIP() << users.why;
        pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_TRUE(site.ready());
        ASSERT_EQ(mkdir(bin().c_str(), 0755), 0);
        ASSERT_EQ(symlink(TARV_STARTER, (bin() + "/Tarv_starter").c_str()), 0);
        ASSERT_EQ(symlink(ZQCHECKPRIV, (bin() + "/zqcheckpriv").c_str()), 0);
        for (const char *program : {PASS_REQUEST, ZQSPAWN_STDIO, ZQSPAWN})
            std::filesystem::copy_file(
                program, bin() + "/" + std::filesystem::path(program).filename().string());
        ASSERT_EQ(mkdir(home().c_str(), 0755), 0);
        ASSERT_EQ(chown(home().c_str(), pw->pw_uid, pw->pw_gid), 0);
        chmod(site.dir().c_str(), 0755);
        chmod(site.execute().c_str(), 01777);
        site.useStarter(bin() + "/Tarv_starter");
        sink = std::make_unique<standin::StatusSink>(site.scheddPort(), events());
        ASSERT_TRUE(sink->listening());
        site.configure("STARTER_LOG = " + starterLog() + "\nSTARTER_DEBUG = D_ALWAYS\n");
        site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                     "localhost: type = machine\n127.0.0.1: type = machine\n");
        daemon = site.start(TARV_STARTD);
        ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << all();
    }
    void TearDown() override {
        if (!daemon) return;
        daemon->signal(SIGTERM);
        daemon->exitCode(kWaitMs);
    }

    std::string bin() const { return site.dir() + "/bin"; }
    std::string home() const { return site.dir() + "/home"; }
    std::string starterLog() const { return site.dir() + "/StarterLog"; }
    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- log\n" + readFile(site.log()) +
               "--- starter\n" + readFile(starterLog());
    }
    std::string out(const std::string &name) const { return readFile(home() + "/" + name); }
    std::string machineFile(const std::string &id) const {
        return site.execute() + "/" + id + ".machinefile";
    }

    // A parallel step of two task instances on this machine whose master
    // task (on this machine too) runs these lines in the user's home; the
    // job-queue stand-in serves its whole job. Answers the step id, once the
    // starter listens for passed connections unless told not to wait.
    std::string startParallel(int job, const std::string &lines, bool mpich,
                              bool untilListening = true) {
        const std::string script = home() + "/master" + std::to_string(job) + ".sh";
        std::ofstream(script) << "#!/bin/sh\ncd " << home() << "\nB=" << bin()
                              << "\nP=$TARV_STARTD_PORT\nS=$TARV_STEP_ID\n"
                              << lines;
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(chown(script.c_str(), pw->pw_uid, pw->pw_gid), 0);
        standin::StartOrder order;
        order.jobNumber = job;
        order.jobType = 1;
        order.parallelInstances = 2;
        order.mpich = mpich;
        order.machine = host;
        order.user = users.first;
        order.iwd = home();
        order.executable = script;
        order.checkpointable = true;
        sink->serveJob(order);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        const std::string id = standin::stepIdOf(order);
        if (!untilListening) return id;
        int starter = 0;
        EXPECT_TRUE(waitUntil([&] {
            StatusFile file(string(site.execute().c_str()), string(id.c_str()));
            if (file.restoreInt(6, starter) != 0 || starter <= 1) return false;
            const string path = StarterSockets::passedSocketPath(string(site.comm().c_str()),
                                                                 starter);
            return access(path.c_str(), F_OK) == 0;
        })) << all();
        return id;
    }

    TestUsers &users = TestUsers::get();
    passwd *pw = nullptr;
    standin::StartdSite site{"startd-parallel"};
    const std::string host = Socket::localHostName().c_str();
    std::unique_ptr<standin::StatusSink> sink;
    std::unique_ptr<standin::SiteProgram> daemon;
};

// The master task asks for task 0 and, while it runs, again for task 0 and
// for a task id the step lacks, then for the task manager of every ready
// task; task 0 reads what the master sends it over its connection and
// answers on it. The step ends completed once the master and its tasks
// have ended.
TEST_F(ParallelStepProcess, TasksStartOnPassedConnectionsAndExchangeDataWithTheMaster) {
    const std::string id = startParallel(
        1,
        "cat \"$TARV_HOSTFILE\" > hostfile.copy\necho \"$TARV_HOSTFILE\" > hostfile.name\n"
        "mkfifo in0\nexec 3<>in0\n"
        "$B/pass_request $P 76 $S 'read x; echo \"zero got $x\"' 0 < in0 > out0 &\n"
        "while [ ! -s out0 ]; do sleep 0.05; done\n"
        "$B/pass_request $P 76 $S 'echo again' 0 < /dev/null > again0\n"
        "$B/pass_request $P 76 $S 'echo lost' 7 < /dev/null > unknown7\n"
        "$B/pass_request $P 130 $S 'echo all; echo $TARV_STEP_ID' < /dev/null > all\n"
        "echo hello >&3\nexec 3>&-\nwait\n",
        false);
    EXPECT_EQ(standin::countLines(events(), "88 " + id), 1) << all();
    // Nothing of the master task runs before InitiateExecutable.
    EXPECT_FALSE(std::filesystem::exists(home() + "/out0")) << all();
    EXPECT_EQ(standin::sendInitiateExec(site.streamPort(), id), 1) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();

    struct Case {
        const char *file;
        std::string expected;
    } cases[] = {
        {"out0", intRecord(1) + intRecord(0) + "zero got hello\n"},
        {"again0", intRecord(1) + intRecord(-2)},
        {"unknown7", intRecord(1) + intRecord(-1)},
        {"all", intRecord(0) + intRecord(0) + "all\n" + id + "\n"},
        // The machine file names the machine of each task, in task order.
        {"hostfile.copy", host + "\n" + host + "\n"},
        {"hostfile.name", machineFile(id) + "\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(out(c.file), c.expected) << c.file << "\n" << all();
    EXPECT_EQ(standin::countLines(starterLog(), "Launching PARALLEL job manager"), 1) << all();
    EXPECT_FALSE(std::filesystem::exists(machineFile(id))) << all();
    // A second InitiateExecutable finds no such step any more.
    EXPECT_EQ(standin::sendInitiateExec(site.streamPort(), id), -1) << all();
}

// The master task of an MPICH step spawns a task with zqspawn.stdio,
// which copies the task's output; the task's instance is ready again once
// it has ended. With both instances taken, by a task started with zqspawn
// (without its streams on the connection, in the step's initial
// directory) and another, a further spawn finds no ready instance. The
// master's end ends the tasks left and the step.
TEST_F(ParallelStepProcess, AnMpichMasterSpawnsItsTasksWithTheSpawners) {
    const std::string id = startParallel(
        2,
        "$B/zqspawn.stdio localhost -n echo forwarded > spawned.stdio\n"
        "$B/zqspawn localhost 'touch quiet.ran; exec sleep 300' > spawned.quiet &\n"
        "while [ ! -e quiet.ran ]; do sleep 0.05; done\n"
        "$B/zqspawn.stdio localhost 'touch busy.ran; exec sleep 301' > spawned.busy &\n"
        "while [ ! -e busy.ran ]; do sleep 0.05; done\n"
        "$B/zqspawn.stdio localhost echo none > spawned.none\n",
        true);
    EXPECT_EQ(standin::sendInitiateExec(site.streamPort(), id), 1) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    EXPECT_EQ(out("spawned.stdio"), "forwarded\n") << all();
    EXPECT_EQ(out("spawned.none"),
              "zqspawn.stdio: 7613-943 All tasks have already started on localhost.\n")
        << all();
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(home() + "/spawned.quiet"); }));
    EXPECT_EQ(out("spawned.quiet"), "") << all();
    EXPECT_EQ(out("spawned.busy"), "") << all();
    EXPECT_EQ(standin::countLines(starterLog(), "Launching MPICH job manager"), 1) << all();
}
// A task of an MPICH step ended by a signal has the job-queue daemon asked
// to end the step, once: a second one killed the same way asks nothing more.
TEST_F(ParallelStepProcess, AnMpichTaskKilledByASignalAsksTheJobQueueDaemonOnceToEndTheStep) {
    const std::string id = startParallel(4,
                                         "$B/zqspawn.stdio localhost exec sleep 300 > first\n"
                                         "$B/zqspawn.stdio localhost exec sleep 301 > second\n",
                                         true);
    int starter = 0;
    StatusFile file(string(site.execute().c_str()), string(id.c_str()));
    ASSERT_EQ(file.restoreInt(6, starter), 0);
    EXPECT_EQ(standin::sendInitiateExec(site.streamPort(), id), 1) << all();
    int killed = 0;
    for (int round = 0; round < 2; ++round) {
        int task = 0;
        EXPECT_TRUE(waitUntil([&] {
            for (int pid : standin::treeOf(starter))
                if (pid != killed && standin::commandOf(pid) == "sleep") task = pid;
            return task > 0;
        })) << all();
        ASSERT_GT(task, 0);
        ASSERT_EQ(kill(task, SIGKILL), 0);
        killed = task;
    }
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 1, kWaitMs)) << all();
    EXPECT_EQ(standin::countLines(events(), "166 " + id + " "), 1) << all();
    EXPECT_EQ(standin::countLines(events(), "on node (" + host + ") is terminated with a signal 9."),
              1)
        << all();
}

// A link planted where the machine file goes is not followed, even to a
// file the job's user may write: the step is rejected with the file's
// message and the link's target stays as it was.
TEST_F(ParallelStepProcess, AMachineFileLinkPlantedInTheExecuteDirectoryIsNotFollowed) {
    const std::string victim = home() + "/victim";
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(chown(victim.c_str(), pw->pw_uid, pw->pw_gid), 0);
    const std::string id = "localhost.3.0";
    ASSERT_EQ(symlink(victim.c_str(), machineFile(id).c_str()), 0);
    startParallel(3, "echo never > ran\n", false, false);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REJECTED", 1, kWaitMs)) << all();
    EXPECT_EQ(standin::countLines(events(), "Cannot open file " + machineFile(id)), 1) << all();
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_FALSE(std::filesystem::exists(home() + "/ran"));
}
}  // namespace
