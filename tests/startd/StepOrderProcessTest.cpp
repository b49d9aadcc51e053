// The job-queue daemon's orders about a running step, through the real
// daemon and the real starter, on real processes of a job user: preempt
// stops the step's processes and resume continues them; vacate and kill
// end every process of the step, a grandchild that ignores SIGTERM too,
// and the end is reported once; verify answers by the step's dispatch; an
// order from a machine that is not the step's job-queue daemon changes
// nothing; the task CPU limits act on what the whole step used. The
// machine's policy expressions suspend, continue and vacate a step by what
// the machine shows, and START refuses the steps it does not hold for.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/ManagerStandin.h"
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

// The central manager's StepLimit (90) for a step's wall clock (type 2
// hard, 3 soft) from the address from: the daemon's answer, or -1000.
int sendStepLimit(int port, const std::string &stepId, int type, const char *from) {
    auto c = standin::connectFrom(from, "127.0.0.1", port);
    if (!c) return -1000;
    string id(stepId.c_str());
    c->encode();
    if (!Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_STARTD, 90), 210) ||
        !c->route(id) || !c->route(type) || !c->endofrecord(1))
        return -1000;
    int answer = 0;
    c->decode();
    if (!c->skiprecord() || !c->route(answer)) return -1000;
    return answer;
}

// The job-queue daemon's ExtendWallClockLimits (35) from the address
// from; whether it was sent (it is not answered).
bool sendExtend(int port, const std::string &stepId, int64_t seconds, const char *from) {
    auto c = standin::connectFrom(from, "127.0.0.1", port);
    if (!c) return false;
    string id(stepId.c_str());
    int hard = 1, soft = 1;
    c->encode();
    return Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 35),
                                   210) &&
           c->route(id) && c->route(seconds) && c->route(hard) && c->route(soft) &&
           c->endofrecord(1);
}

class StepOrderProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!users.made) GTEST_SKIP() << users.why;
        pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_TRUE(site.ready());
        const std::string bin = site.dir() + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        ASSERT_EQ(symlink(TARV_STARTER, (bin + "/Tarv_starter").c_str()), 0);
        ASSERT_EQ(symlink(ZQCHECKPRIV, (bin + "/zqcheckpriv").c_str()), 0);
        ASSERT_EQ(mkdir(home().c_str(), 0755), 0);
        ASSERT_EQ(chown(home().c_str(), pw->pw_uid, pw->pw_gid), 0);
        chmod(site.dir().c_str(), 0755);
        chmod(site.execute().c_str(), 01777);
        site.useStarter(bin + "/Tarv_starter");
        sink = std::make_unique<standin::StatusSink>(site.scheddPort(), events());
        ASSERT_TRUE(sink->listening());
    }

    // The daemon on the site configured with extra lines.
    std::unique_ptr<standin::SiteProgram> start(const std::string &extra = "") {
        site.configure("STARTER_LOG = " + starterLog() + "\nSTARTER_DEBUG = D_ALWAYS\n" + extra);
        site.write("Tarv_admin", host + ": type = machine\n    prestarted_starters = 0\n" +
                                     "localhost: type = machine\n127.0.0.1: type = machine\n" +
                                     "127.0.0.2: type = machine\n");
        auto daemon = site.start(TARV_STARTD);
        EXPECT_TRUE(standin::waitForLines(site.log(), "Listening on stream port", 1, kWaitMs))
            << all();
        return daemon;
    }

    std::string home() const { return site.dir() + "/home"; }
    std::string starterLog() const { return site.dir() + "/StarterLog"; }
    std::string events() const { return site.dir() + "/schedd-events"; }

    std::string all() const {
        std::string text = "--- schedd\n" + readFile(events()) + "--- log\n" +
                           readFile(site.log()) + "--- starter\n" + readFile(starterLog());
        for (const auto &e : std::filesystem::directory_iterator(site.dir()))
            if (e.path().filename().string().rfind("StarterLog.", 0) == 0)
                text += "--- " + e.path().filename().string() + "\n" + readFile(e.path());
        return text;
    }

    // A step of the job user running a shell script of these lines; the
    // order is given its number and program.
    std::string startScript(standin::StartOrder order, const std::string &lines) {
        const std::string script = home() + "/step" + std::to_string(order.jobNumber) + ".sh";
        std::ofstream(script) << "#!/bin/sh\n" << lines;
        EXPECT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(chown(script.c_str(), pw->pw_uid, pw->pw_gid), 0);
        order.machine = host;
        order.user = users.first;
        order.iwd = home();
        order.executable = script;
        // The program runs where it is (a step that cannot be checkpointed
        // has it staged from the job-queue daemon).
        order.checkpointable = true;
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
        const std::string id = standin::stepIdOf(order);
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 1, kWaitMs)) << all();
        return id;
    }
    std::string startScript(int job, const std::string &lines) {
        standin::StartOrder order;
        order.jobNumber = job;
        return startScript(order, lines);
    }

    int starterOf(const std::string &id) const {
        int pid = 0;
        waitUntil([&] {
            StatusFile file(string(site.execute().c_str()), string(id.c_str()));
            return file.restoreInt(6, pid) == 0 && pid > 1;
        });
        return pid;
    }

    // The step's processes once count of them run command name.
    std::vector<int> stepProcesses(int starter, const std::string &name, int count) {
        std::vector<int> found;
        waitUntil([&] {
            found.clear();
            for (int pid : standin::treeOf(starter))
                if (standin::commandOf(pid) == name) found.push_back(pid);
            return static_cast<int>(found.size()) == count;
        });
        return found;
    }

    int order(int code, const std::string &id, int dispatch = 0,
              const std::string &from = "127.0.0.1") {
        standin::StepOrder o;
        o.code = code;
        o.stepId = id;
        o.dispatchTime = dispatch;
        o.from = from;
        return standin::sendStepOrder(site.streamPort(), o);
    }

    static bool allIn(const std::vector<int> &pids, char state) {
        for (int pid : pids)
            if (standin::stateOf(pid) != state) return false;
        return true;
    }

    static void killAll(const std::vector<int> &pids) {
        for (int pid : pids)
            if (standin::running(pid)) ::kill(pid, SIGKILL);
    }

    TestUsers &users = TestUsers::get();
    passwd *pw = nullptr;
    standin::StartdSite site{"startd-orders"};
    const std::string host = Socket::localHostName().c_str();
    std::unique_ptr<standin::StatusSink> sink;
};

// Without process tracking the starter stops the tasks with signals: each
// process of the step is stopped (state T) while the step is preempted,
// runs again after the resume, and the job-queue daemon hears preempted
// and then running.
TEST_F(StepOrderProcess, PreemptStopsEveryProcessOfTheStepAndResumeContinuesThem) {
    auto daemon = start();
    const std::string id = startScript(1, "sleep 300 &\nsleep 301 &\nwait\n");
    const int starter = starterOf(id);
    ASSERT_GT(starter, 1) << all();
    std::vector<int> sleeps = stepProcesses(starter, "sleep", 2);
    ASSERT_EQ(sleeps.size(), 2u) << all();

    EXPECT_EQ(order(95, id), 0) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " PREEMPTED", 1, kWaitMs)) << all();
    EXPECT_TRUE(waitUntil([&] { return allIn(sleeps, 'T'); })) << all();
    // Its initiator is free for another step meanwhile.
    EXPECT_TRUE(standin::waitForLines(site.log(), "preemptEntry(StartdStep*): The max_starters  "
                                                  "are (1) and the starters in use are (0).",
                                      1, kWaitMs))
        << all();

    EXPECT_EQ(order(96, id), 0) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 2, kWaitMs)) << all();
    EXPECT_TRUE(waitUntil([&] { return allIn(sleeps, 'S'); })) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "unpreemptEntry(StartdStep*): The max_starters "
                                                  "are (1) and the starters in use are (1).",
                                      1, kWaitMs))
        << all();

    EXPECT_EQ(order(53, id), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs)) << all();
    EXPECT_TRUE(waitUntil([&] { return !standin::running(sleeps[0]) && !standin::running(sleeps[1]); }))
        << all();
    killAll(sleeps);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// Vacate and kill of a step whose shell left a grandchild that ignores
// SIGTERM: every process of the step is gone and the step's end reaches
// the job-queue daemon once, in the state the order gives.
TEST_F(StepOrderProcess, VacateAndKillEndEveryProcessAndReportTheEndOnce) {
    struct Case {
        const char *name;
        int code;
        const char *ended;
    } cases[] = {{"vacate", 56, "VACATED"}, {"kill", 53, "REMOVED"}};
    auto daemon = start();
    int job = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            startScript(++job, "sh -c 'trap \"\" TERM; sleep 300' &\nsleep 301\n");
        const int starter = starterOf(id);
        ASSERT_GT(starter, 1) << all();
        std::vector<int> step = stepProcesses(starter, "sleep", 2);
        ASSERT_EQ(step.size(), 2u) << all();
        for (int pid : standin::treeOf(starter)) step.push_back(pid);
        EXPECT_EQ(order(c.code, id), 1) << all();
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " " + c.ended, 1, kWaitMs))
            << all();
        EXPECT_TRUE(waitUntil([&] {
            for (int pid : step)
                if (standin::running(pid)) return false;
            return !standin::running(starter);
        })) << all();
        // Reported once, and nothing after it.
        EXPECT_TRUE(standin::waitForLines(events(), "60 " + id + " " + c.ended, 1, kWaitMs))
            << all();
        EXPECT_EQ(standin::countLines(events(), "63 " + id + " " + c.ended), 1) << all();
        killAll(step);
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// VerifyJob answers by the dispatch the job-queue daemon knows; a step it
// knows under another dispatch is killed. Orders for unknown steps are
// answered so, and orders from a machine that is not the step's
// job-queue daemon are refused and leave the step running.
TEST_F(StepOrderProcess, OrdersAnswerByTheStepAndOnlyItsJobQueueDaemonIsObeyed) {
    auto daemon = start();
    standin::StartOrder first;
    first.jobNumber = 1;
    first.dispatchTime = 1000;
    const std::string id = startScript(first, "sleep 300\n");
    const std::string unknown = "localhost.99.0";
    struct Case {
        const char *name;
        int code;
        std::string stepId;
        int dispatch;
        std::string from;
        int answer;
    } cases[] = {
        {"verify under its dispatch", 55, id, 1000, "127.0.0.1", 1},
        {"verify an unknown step", 55, unknown, 1000, "127.0.0.1", 0},
        {"vacate an unknown step", 56, unknown, 0, "127.0.0.1", -1},
        {"kill an unknown step", 53, unknown, 0, "127.0.0.1", 0},
        {"preempt an unknown step", 95, unknown, 0, "127.0.0.1", 0},
        {"kill from another machine", 53, id, 0, "127.0.0.2", standin::kNoReply},
        {"vacate from another machine", 56, id, 0, "127.0.0.2", standin::kNoReply},
        {"verify from another machine", 55, id, 7, "127.0.0.2", standin::kNoReply},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(order(c.code, c.stepId, c.dispatch, c.from), c.answer) << all();
    }
    EXPECT_EQ(standin::countLines(site.log(), "is not the job-queue daemon of step " + id), 3)
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REMOVED"), 0) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " VACATED"), 0) << all();
    // Known under another dispatch: killed, and reported ended.
    EXPECT_EQ(order(55, id, 999), 0) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "VERIFY_JOB: Step " + id + " (dispatched at ", 1, kWaitMs))
        << all();
    // Ended here under the dispatch asked about.
    const std::string moved = site.execute() + "/terminated/job_status." + id;
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(moved); })) << all();
    EXPECT_EQ(order(55, id, 1000), 2) << all();
    EXPECT_EQ(order(56, id), 1) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// The task CPU limits count the whole step: three busy processes pass
// the soft limit long before any of them passes it alone. The soft limit
// reaches the master task as SIGXCPU and the step runs on; the hard one
// ends the step removed, reported once.
TEST_F(StepOrderProcess, TaskCpuLimitsActOnWhatTheWholeStepUsed) {
    auto daemon = start("JOB_LIMIT_POLICY = 1\n");
    standin::StartOrder limited;
    limited.jobNumber = 1;
    limited.taskCpuSoft = 1;
    limited.taskCpuHard = 12;
    const std::string marks = home() + "/xcpu";
    const std::string id = startScript(
        limited, "trap 'echo xcpu >> " + marks +
                     "' XCPU\nfor i in 1 2 3; do sh -c 'trap \"\" XCPU; while :; do :; done' & "
                     "done\nwhile :; do wait; done\n");
    EXPECT_TRUE(standin::waitForLines(site.log(), "exceeded the task cpu soft limit of 1", 1,
                                      kWaitMs))
        << all();
    EXPECT_TRUE(waitUntil([&] { return readFile(marks).find("xcpu") != std::string::npos; }))
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REMOVED"), 0)
        << "the soft limit leaves the step running\n" << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "exceeded the task cpu hard limit of 12", 1,
                                      kWaitMs))
        << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "60 " + id + " REMOVED", 1, kWaitMs)) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REMOVED"), 1) << all();
    EXPECT_EQ(standin::countLines(site.log(), "exceeded the task cpu soft limit"), 1) << all();
    EXPECT_EQ(standin::countLines(site.log(), "exceeded the task cpu hard limit"), 1) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// The central manager decides a step's wall clock is exceeded: the soft
// limit reaches the master task as SIGXCPU and the step runs on, the hard
// one ends the step removed. Nobody else may say so, and a limit for an
// unknown step is answered 0.
TEST_F(StepOrderProcess, TheCentralManagersWallClockLimitsActOnTheStep) {
    // The central manager on an address of its own, so that the job-queue
    // daemon's address is another machine.
    auto daemon = start("CENTRAL_MANAGER_LIST = 127.0.0.2\n");
    const std::string marks = home() + "/xcpu";
    standin::StartOrder timed;
    timed.jobNumber = 1;
    timed.wallClockSoft = 500;
    timed.wallClockHard = 1000;
    const std::string id = startScript(
        timed, "trap 'echo xcpu >> " + marks +
               "' XCPU\nsh -c 'trap \"\" XCPU; exec sleep 300' &\nwhile :; do wait; done\n");
    const int starter = starterOf(id);
    ASSERT_GT(starter, 1) << all();
    std::vector<int> sleeps = stepProcesses(starter, "sleep", 1);
    ASSERT_EQ(sleeps.size(), 1u) << all();
    EXPECT_EQ(sendStepLimit(site.streamPort(), id, 2, "127.0.0.1"), -1000) << all();
    EXPECT_EQ(sendStepLimit(site.streamPort(), "localhost.9.0", 2, "127.0.0.2"), 0) << all();
    // The job-queue daemon lengthens both limits; the central manager may
    // not.
    ASSERT_TRUE(sendExtend(site.streamPort(), id, 30, "127.0.0.2"));
    ASSERT_TRUE(sendExtend(site.streamPort(), id, 60, "127.0.0.1"));
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "EXTEND_WALLCLOCK_LIMIT: received modify order for " + id, 1, kWaitMs))
        << all();
    EXPECT_EQ(sendStepLimit(site.streamPort(), id, 3, "127.0.0.2"), 1) << all();
    EXPECT_TRUE(waitUntil([&] { return readFile(marks).find("xcpu") != std::string::npos; }))
        << all();
    EXPECT_TRUE(standin::running(sleeps[0]));
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REMOVED"), 0) << all();
    EXPECT_EQ(sendStepLimit(site.streamPort(), id, 2, "127.0.0.2"), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs)) << all();
    EXPECT_TRUE(waitUntil([&] { return !standin::running(sleeps[0]); })) << all();
    EXPECT_EQ(standin::countLines(site.log(), "is not the central manager"), 1) << all();
    EXPECT_EQ(standin::countLines(site.log(), "EXTEND_WALLCLOCK_LIMIT: 127.0.0.2 is not the "
                                              "job-queue daemon of step " + id),
              1)
        << all();
    // The starter was told the lengthened limits.
    EXPECT_NE(all().find("Soft wall_clock limit exceeded. Soft limit 560, Hard limit 1060"),
              std::string::npos)
        << all();
    killAll(sleeps);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// The machine's custom metric as the test sets it, for the policy
// expressions to follow.
class PolicyMetric {
  public:
    explicit PolicyMetric(const std::string &dir) : value_(dir + "/metric"), command_(dir + "/metric.sh") {
        set(0);
        std::ofstream(command_) << "#!/bin/sh\nexit $(cat " << value_ << ")\n";
        chmod(command_.c_str(), 0755);
    }
    void set(int v) {
        std::ofstream(value_ + ".new") << v << "\n";
        std::rename((value_ + ".new").c_str(), value_.c_str());
    }
    // Configuration lines: a policy pass and a metric every second.
    std::string lines() const {
        return "POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + command_ +
               "\n";
    }

  private:
    std::string value_, command_;
};

// SUSPEND stops every process of a running step and CONTINUE runs them
// again; VACATE ends a suspended step vacated, every process gone.
TEST_F(StepOrderProcess, ThePolicyExpressionsSuspendContinueAndVacateAStep) {
    PolicyMetric metric(site.dir());
    auto daemon = start(metric.lines() +
                        "SUSPEND = CustomMetric >= 1\nCONTINUE = CustomMetric == 0\n"
                        "VACATE = CustomMetric == 2\n");
    const std::string id = startScript(1, "sleep 300 &\nsleep 301 &\nwait\n");
    const int starter = starterOf(id);
    ASSERT_GT(starter, 1) << all();
    std::vector<int> sleeps = stepProcesses(starter, "sleep", 2);
    ASSERT_EQ(sleeps.size(), 2u) << all();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        metric.set(1);
        EXPECT_TRUE(waitUntil([&] { return allIn(sleeps, 'T'); })) << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), "Called suspend_order()", round, kWaitMs))
            << all();
        if (round == 2) break;
        metric.set(0);
        EXPECT_TRUE(waitUntil([&] { return allIn(sleeps, 'S'); })) << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), "Called resume_order()", round, kWaitMs))
            << all();
    }
    metric.set(2);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " VACATED", 1, kWaitMs)) << all();
    EXPECT_TRUE(waitUntil([&] {
        return !standin::running(sleeps[0]) && !standin::running(sleeps[1]) &&
               !standin::running(starter);
    })) << all();
    killAll(sleeps);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// START is tested for each step: one it holds for runs, one it is false
// for or cannot be evaluated for is rejected, with the line saying why.
TEST_F(StepOrderProcess, StartRefusesTheStepsItDoesNotHoldFor) {
    struct Case {
        const char *start;
        const char *ended;
        const char *line;
    } cases[] = {
        {"Class == \"small\" && CustomMetric == 1", "RUNNING", "Called suspend_order"},
        {"CustomMetric == 0", "REJECTED", "\"START\" expression returns FALSE."},
        {"Nonsense > 1", "REJECTED", "Can't evaluate \"START\" expression."},
        {"CustomMetric >", "REJECTED",
         "The START expression \"CustomMetric >\" cannot be read: the expression ends too soon "
         "at column 15."},
    };
    PolicyMetric metric(site.dir());
    metric.set(1);
    int job = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.start);
        std::remove(site.log().c_str());
        auto daemon = start(metric.lines() + "START = " + c.start + "\nSUSPEND = T\n");
        // The second reading: the first one's value is then the one START
        // sees (it is kept under the machine's lock after the command ran).
        ASSERT_TRUE(standin::waitForLines(site.log(), "Setting Custom Metric Value to 1", 2,
                                          kWaitMs))
            << all();
        standin::StartOrder step;
        step.jobNumber = ++job;
        step.machine = host;
        step.user = users.first;
        step.iwd = home();
        step.executable = "/bin/sleep";
        step.arguments = {"300"};
        step.checkpointable = true;
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), step), 1) << all();
        const std::string id = standin::stepIdOf(step);
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " " + c.ended, 1, kWaitMs))
            << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), c.line, 1, kWaitMs)) << all();
        if (std::string(c.ended) == "RUNNING") {
            EXPECT_EQ(order(53, id), 1) << all();
            EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs))
                << all();
        }
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    }
}

// A policy expression that cannot be evaluated for a step ends the daemon
// at the policy pass, saying which.
TEST_F(StepOrderProcess, APolicyExpressionThatCannotBeEvaluatedEndsTheDaemon) {
    PolicyMetric metric(site.dir());
    auto daemon = start(metric.lines() + "SUSPEND = CustomMetric > \"one\"\n");
    standin::StartOrder order;
    order.jobNumber = 1;
    order.machine = host;
    order.user = users.first;
    order.iwd = home();
    order.executable = "/bin/sleep";
    order.arguments = {"300"};
    order.checkpointable = true;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    // The daemon may end before the step's RUNNING reaches the job-queue
    // daemon: the pass that weighs the running step ends it.
    EXPECT_TRUE(standin::waitForLines(site.log(), "Can't evaluate machine boolean \"SUSPEND\"", 1,
                                      kWaitMs))
        << all();
    EXPECT_EQ(daemon->exitCode(kWaitMs), 1) << all();
    const int starter = starterOf(standin::stepIdOf(order));
    ASSERT_GT(starter, 1) << all();
    // The step's processes outlive the daemon.
    std::vector<int> step = standin::treeOf(starter);
    step.push_back(starter);
    killAll(step);
}

// A new step whose job-queue daemon asks for it has its wall-clock limits
// timed here from its start, and the central manager is told when one is
// reached; one without the mark is not timed here.
TEST_F(StepOrderProcess, ANewStepMarkedForItHasItsWallClockTimedHere) {
    auto daemon = start();
    int job = 0;
    for (bool enforced : {true, false}) {
        SCOPED_TRACE(enforced);
        standin::StartOrder timed;
        timed.jobNumber = ++job;
        timed.wallClockSoft = 1;
        timed.wallClockHard = 600;
        timed.wallClockEnforced = enforced;
        const std::string id = startScript(timed, "sleep 300\n");
        const int starter = starterOf(id);
        ASSERT_GT(starter, 1) << all();
        std::vector<int> step = stepProcesses(starter, "sleep", 1);
        if (enforced) {
            EXPECT_TRUE(standin::waitForLines(
                site.log(), "WALL_CLOCK_LIMIT_SOFT exceeded for step " + id, 1, kWaitMs))
                << all();
        }
        EXPECT_EQ(standin::countLines(site.log(), id + ": Waiting on soft limit"), enforced ? 1 : 0)
            << all();
        EXPECT_EQ(order(53, id), 1) << all();
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " REMOVED", 1, kWaitMs)) << all();
        killAll(step);
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}
}  // namespace
