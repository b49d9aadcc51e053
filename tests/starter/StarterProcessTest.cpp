// The step starter as a real process: started as root by the execution-
// daemon stand-in, running a serial step as a useradd-made user with a
// prolog, a user environment prolog and an epilog, and reporting to the
// stand-in.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "runtime/config/ZqLimit.h"
#include "runtime/model/Job.h"
#include "runtime/model/Status.h"
#include "runtime/model/Step.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/store/StatusFile.h"
#include "runtime/stream/ZqStream.h"
#include "testing/StartdStandin.h"

namespace {
using standin::StartdStandin;
using standin::StarterStepShape;

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeScript(const std::string &path, const std::string &body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

bool anyMessage(const std::vector<standin::StatusReport> &reports, const std::string &part) {
    for (const auto &r : reports)
        for (const std::string &m : r.messages)
            if (contains(m, part)) return true;
    return false;
}

// Sends an exceeded-limit report (78) of the given type to the starter.
bool reportLimit(StartdStandin &site, pid_t starter, int type, ZqLimit limit) {
    auto conn = site.connectStarter(starter);
    Element *e = &limit;
    return conn && Connection::writeHeader(*conn, RouteFlag::make(4, 5, 78), 210) &&
           conn->route(type) && conn->route(e) && conn->endofrecord(1);
}

// Waits (bounded) until the starter's log holds part.
bool logShows(StartdStandin &site, const std::string &part) {
    for (int i = 0; i < 3000; ++i) {
        if (contains(site.starterLog(), part)) return true;
        usleep(10000);
    }
    return false;
}

// Appends lines to the system limits file for the test and puts the
// file's own text back afterwards.
class LimitsFileLines {
  public:
    static constexpr const char *kPath = "/etc/security/limits.conf";
    LimitsFileLines() : original_(slurp(kPath)) {}
    ~LimitsFileLines() {
        if (added_) std::ofstream(kPath, std::ios::trunc) << original_;
    }
    void add(const std::string &lines) {
        added_ = true;
        std::ofstream(kPath, std::ios::app) << lines;
    }
    // The file has no entry of its own (only comments and blank lines).
    bool hasNoEntry() const {
        std::istringstream in(original_);
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find_first_not_of(" \t");
            if (at != std::string::npos && line[at] != '#') return false;
        }
        return true;
    }

  private:
    std::string original_;
    bool added_ = false;
};

class StarterProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        user_ = users.first;
        passwd *pw = getpwnam(user_.c_str());
        ASSERT_NE(pw, nullptr);
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
        ASSERT_NO_FATAL_FAILURE(freshSite());
    }

    // A new daemon stand-in, with an initial directory of the user's own.
    void freshSite() {
        site_ = std::make_unique<StartdStandin>(TARV_STARTER, ZQCHECKPRIV);
        ASSERT_TRUE(site_->ready());
        iwd_ = site_->dir() + "/home";
        ASSERT_EQ(mkdir(iwd_.c_str(), 0755), 0);
        ASSERT_EQ(chown(iwd_.c_str(), uid_, gid_), 0);
    }

    StarterStepShape stepShape(int number = 1) {
        StarterStepShape s;
        s.user = user_;
        s.number = number;
        s.iwd = iwd_;
        return s;
    }

    // Runs the step with -s; the starter's exit code.
    int runStep(const StarterStepShape &s, long timeoutMs = 60000) {
        site_->offer(standin::buildStarterJob(s));
        if (site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}) <= 0) return -2;
        return site_->exitCode(timeoutMs);
    }

    std::string file(const char *name) const { return site_->dir() + "/" + name; }

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string iwd_;
    std::unique_ptr<StartdStandin> site_;
};

// The whole run: the prolog as the administrator with the step's
// variables, the user environment prolog's variable in the task and the
// epilog, the task as the user with the step's limits and umask, its
// standard files the user's, the epilog with the task's exit code, and the
// stand-in sees ready, running and completed with one task-end report.
TEST_F(StarterProcess, SerialStepRunsAsTheUser) {
    writeScript(file("prolog"),
                "id -u > " + file("prolog.out") + "\nenv >> " + file("prolog.out") + "\n");
    // Lines of up to 65535 bytes (the newline counted) are taken, a longer
    // one is dropped.
    writeScript(file("ueprolog"),
                "head -c 70000 /dev/zero | tr '\\0' x; echo\n"
                "printf 'env LONG='; head -c 65525 /dev/zero | tr '\\0' y; echo\n"
                "echo 'env FOO=bar baz'\necho 'env BAD = x'\necho hello\n");
    writeScript(file("epilog"), "env > " + file("epilog.out") + "\n");
    writeScript(file("task"),
                "id -u\numask\nulimit -n\necho \"FOO=$FOO\"\necho ${#LONG}\nexit 3\n");
    site_->configure("JOB_PROLOG = " + file("prolog") + "\nJOB_EPILOG = " + file("epilog") +
                     "\nJOB_USER_PROLOG = " + file("ueprolog") + "\n");
    StarterStepShape s = stepShape();
    s.executable = file("task");
    s.umask = "----W--W-";
    s.limits = {{7, 64, 32}};
    s.notification = 0;       // mail at the start
    s.credentialFlags = 0x1;  // the credentials come from the job-queue daemon
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();

    std::string prolog = slurp(file("prolog.out"));
    EXPECT_TRUE(contains(prolog, "0\n")) << prolog;
    EXPECT_TRUE(contains(prolog, "TARV_STEP_ID=" + standin::starterStepId(s))) << prolog;
    EXPECT_TRUE(contains(prolog, "TARV_STEP_OWNER=" + user_)) << prolog;
    EXPECT_FALSE(contains(prolog, "FOO=")) << prolog;

    std::string out = slurp(iwd_ + "/out");
    EXPECT_EQ(out, std::to_string(uid_) + "\n0022\n32\nFOO=bar baz\n65525\n")
        << site_->starterLog();
    struct stat st;
    ASSERT_EQ(stat((iwd_ + "/out").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
    // Made by the privilege check, as the user, under the step's mask.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The empty error file is removed at the end.
    EXPECT_NE(stat((iwd_ + "/err").c_str(), &st), 0);

    std::string mail = slurp(file("mail.out"));
    EXPECT_TRUE(contains(mail, "has started.")) << mail;
    EXPECT_TRUE(contains(mail, "NonParallel")) << mail;

    std::string epilog = slurp(file("epilog.out"));
    // A user variable outside the administrator's allow-list.
    EXPECT_FALSE(contains(epilog, "FOO=")) << epilog;
    EXPECT_TRUE(contains(epilog, "TARV_JOB_STEP_EXIT_CODE=768")) << epilog;

    std::vector<int> states = site_->states();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], Status::STATUS_READY);
    EXPECT_EQ(states[1], Status::STATUS_RUNNING);
    EXPECT_EQ(states.back(), Status::STATUS_COMPLETED);
    EXPECT_EQ(site_->statuses().back().completionCode, 3 << 8);
    EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
    // The task ran the copy staged from the job-queue daemon.
    EXPECT_EQ(site_->count("executable " + standin::starterStepId(s)), 1);
    EXPECT_EQ(site_->count("credentials " + standin::starterStepId(s)), 1);
    EXPECT_EQ(stat((site_->execute() + "/" + standin::starterStepId(s) + "/task").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);
    std::string log = site_->starterLog();
    EXPECT_TRUE(contains(log, "env command syntax error")) << log;
    EXPECT_TRUE(contains(log, "The line will be ignored.")) << log;
    EXPECT_TRUE(contains(log, "Unknown command from user environment prolog: hello")) << log;
    EXPECT_TRUE(contains(log, "STARTER exiting")) << log;
}

// The final status carries what the task used, as its reaping reported
// it, and the starter's own usage.
TEST_F(StarterProcess, TheFinalStatusCarriesTheTaskUsage) {
    writeScript(file("task"), "i=0\nwhile [ $i -lt 300000 ]; do i=$((i+1)); done\n");
    StarterStepShape s = stepShape();
    s.executable = file("task");
    ASSERT_EQ(runStep(s), 0) << site_->starterLog();
    std::vector<standin::StatusReport> reports = site_->statuses();
    ASSERT_FALSE(reports.empty());
    ASSERT_EQ(reports.back().state, Status::STATUS_COMPLETED) << site_->starterLog();
    const struct rusage &job = reports.back().jobUsage.ru;
    long long jobMicros = (job.ru_utime.tv_sec + job.ru_stime.tv_sec) * 1000000LL +
                          job.ru_utime.tv_usec + job.ru_stime.tv_usec;
    EXPECT_GT(jobMicros, 0);
    EXPECT_GT(job.ru_maxrss, 0);
    EXPECT_GT(reports.back().starterUsage.ru.ru_maxrss, 0);
}

// The administrator's epilog takes from the user environment prolog only
// the job's TARV_ variables and PWD; a user's copy of a starter's own
// variable never reaches it, whichever copy its reader takes.
TEST_F(StarterProcess, TheEpilogGetsOnlyAllowedUserVariables) {
    writeScript(file("ueprolog"),
                "for v in PERL5OPT=-Mevil PYTHONPATH=/tmp/evil LD_PRELOAD=/tmp/evil.so "
                "BASH_ENV=/tmp/evil PATH=/tmp/evil FOO=bar TARV_MINE=kept TARV_STEP_OWNER=root "
                "TARV_JOB_STEP_EXIT_CODE=0 TARV_PROLOG_EXIT_CODE=1; do echo \"env $v\"; done\n");
    writeScript(file("prolog"), "exit 0\n");
    // The whole environment the epilog was given, duplicates and order kept.
    writeScript(file("epilog"), "tr '\\0' '\\n' < /proc/$$/environ > " + file("epilog.env") + "\n");
    writeScript(file("task"), "echo \"$FOO $TARV_MINE $PERL5OPT\"\nexit 3\n");
    site_->configure("JOB_PROLOG = " + file("prolog") + "\nJOB_EPILOG = " + file("epilog") +
                     "\nJOB_USER_PROLOG = " + file("ueprolog") + "\n");
    StarterStepShape s = stepShape(5);
    s.executable = file("task");
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();
    std::vector<std::string> entries;
    {
        std::istringstream in(slurp(file("epilog.env")));
        for (std::string line; std::getline(in, line);) entries.push_back(line);
    }
    ASSERT_FALSE(entries.empty()) << site_->starterLog();
    auto valuesOf = [&](const std::string &name) {
        std::vector<std::string> values;
        for (const std::string &e : entries)
            if (e.compare(0, name.size() + 1, name + "=") == 0)
                values.push_back(e.substr(name.size() + 1));
        return values;
    };
    using Values = std::vector<std::string>;
    struct Case {
        const char *name;
        Values values;  // every entry of the name the epilog gets, in order
    } cases[] = {
        {"PERL5OPT", {}},
        {"PYTHONPATH", {}},
        {"LD_PRELOAD", {}},
        {"BASH_ENV", {}},
        {"FOO", {}},
        {"PATH", {"/usr/sbin:/usr/bsd:/sbin:/usr/bin:/bin:/usr/bin/X11"}},
        {"TARV_MINE", {"kept"}},
        {"TARV_STEP_OWNER", {user_}},
        {"TARV_STEP_ID", {standin::starterStepId(s)}},
        {"TARV_JOB_STEP_EXIT_CODE", {"768"}},
        {"TARV_PROLOG_EXIT_CODE", {"0"}},
        {"PWD", {iwd_}},
    };
    for (const Case &c : cases) EXPECT_EQ(valuesOf(c.name), c.values) << c.name;
    // The starter's own entries come before the user's.
    auto at = [&](const std::string &entry) {
        return std::find(entries.begin(), entries.end(), entry) - entries.begin();
    };
    EXPECT_LT(at("TARV_JOB_STEP_EXIT_CODE=768"), at("TARV_MINE=kept"));
    EXPECT_TRUE(
        contains(site_->starterLog(), "The user variable PERL5OPT is not passed to the epilog."))
        << site_->starterLog();
    // The task, run as the user, still gets what the user asked for.
    EXPECT_EQ(slurp(iwd_ + "/out"), "bar kept -Mevil\n") << site_->starterLog();
    ASSERT_FALSE(site_->states().empty());
    EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED);
}

// Orders: SIGTERM to the starter vacates the step (15) and the task gets
// SIGTERM; a task that ignores it is killed once the grace has passed.
TEST_F(StarterProcess, SigtermVacatesAndAStubbornTaskIsKilledAfterTheGrace) {
    struct Case {
        const char *name;
        const char *script;
        bool stubborn;
    } cases[] = {{"plain", "touch ready\nexec sleep 60\n", false},
                 {"stubborn", "trap '' TERM\ntouch ready\nwhile :; do sleep 1; done\n", true}};
    int number = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        writeScript(file("task"), c.script);
        site_->configure("STARTER_KILL_GRACE = 1\n");
        StarterStepShape s = stepShape(number++);
        s.output = "/dev/null";
        s.error = "/dev/null";
        s.executable = file("task");
        site_->offer(standin::buildStarterJob(s));
        ASSERT_GT(site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}), 0);
        ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
        // The task has set itself up (the stubborn one ignores SIGTERM).
        struct stat st;
        for (int i = 0; i < 3000 && stat((iwd_ + "/ready").c_str(), &st) != 0; ++i) usleep(10000);
        site_->signalStarter(SIGTERM);
        EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty());
        EXPECT_EQ(site_->states().back(), Status::STATUS_VACATED);
        EXPECT_TRUE(anyMessage(site_->statuses(), "Received vacate order"));
        EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
        EXPECT_EQ(contains(site_->starterLog(),
                           "Timer waiting for all processes to terminated has expired"),
                  c.stubborn)
            << site_->starterLog();
    }
}

// Steps refused whatever the job-queue daemon accepted, a root job: no
// prolog, no epilog, the task-end report and the final status, exit 0. (A
// parallel step is run now; one whose master starter cannot have the whole
// job is refused the same way, through the real daemon.)
TEST_F(StarterProcess, StepsThisStarterCannotRunAreRejectedWithoutPrologOrEpilog) {
    struct Case {
        const char *name;
        bool root;
        int jobType;
        const char *message;
    } cases[] = {{"a root job", true, Step::SERIAL, "Cannot run a job for root"}};
    int number = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        writeScript(file("prolog"), "touch " + file("prolog.ran") + "\n");
        writeScript(file("epilog"), "touch " + file("epilog.ran") + "\n");
        site_->configure("JOB_PROLOG = " + file("prolog") + "\nJOB_EPILOG = " + file("epilog") +
                         "\n");
        StarterStepShape s = stepShape(number++);
        if (c.root) s.user = "root";
        s.jobType = c.jobType;
        EXPECT_EQ(runStep(s), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty());
        EXPECT_EQ(site_->states().back(), Status::STATUS_REJECTED);
        EXPECT_TRUE(anyMessage(site_->statuses(), c.message)) << site_->starterLog();
        EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
        struct stat st;
        EXPECT_NE(stat(file("prolog.ran").c_str(), &st), 0);
        EXPECT_NE(stat(file("epilog.ran").c_str(), &st), 0);
    }
}

// The failures of the run sequence: each ends in its state and message,
// with the epilog (once the prolog stage was entered) and exit 0.
TEST_F(StarterProcess, EachFailureEndsInItsStateAndMessage) {
    struct Case {
        const char *name;
        const char *prolog;    // script body, or null
        const char *ueProlog;  // script body, or null
        const char *input;
        const char *output;
        const char *error;
        const char *shell;
        int state;
        const char *message;
        bool tasksTerminated;
        bool staged = false;  // a staged executable is left from before
    } cases[] = {
        {"prolog exits 1", "exit 1\n", nullptr, "/dev/null", "out", "err", "", 13,
         "exited with an exit status of 1", false},
        {"user environment prolog fails", nullptr, "exit 2\n", "/dev/null", "out", "err", "", 13,
         "exited with an exit status of 2", true},
        {"input cannot be read", nullptr, nullptr, "missing/in", "out", "err", "", 12,
         "Cannot open stdin file", true},
        {"output links where the user cannot write", nullptr, nullptr, "/dev/null", "link", "err",
         "", 12, "Cannot open stdout file", true},
        {"error in a closed directory", nullptr, nullptr, "/dev/null", "out", "closed/err", "", 12,
         "Cannot open stderr file", true},
        {"shell cannot run", nullptr, nullptr, "/dev/null", "out", "err", "/nonexistent/sh", 12,
         "Failing command:", true},
        {"staged executable left", nullptr, nullptr, "/dev/null", "out", "err", "", 12, "7613-939",
         true, true},
    };
    int number = 20;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        ASSERT_EQ(mkdir((iwd_ + "/closed").c_str(), 0755), 0);
        ASSERT_EQ(symlink(file("elsewhere").c_str(), (iwd_ + "/link").c_str()), 0);
        std::string extra = "JOB_EPILOG = " + file("epilog") + "\n";
        writeScript(file("epilog"), "touch " + file("epilog.ran") + "\n");
        if (c.prolog) {
            writeScript(file("prolog"), c.prolog);
            extra += "JOB_PROLOG = " + file("prolog") + "\n";
        }
        if (c.ueProlog) {
            writeScript(file("ueprolog"), c.ueProlog);
            extra += "JOB_USER_PROLOG = " + file("ueprolog") + "\n";
        }
        site_->configure(extra);
        StarterStepShape s = stepShape(number++);
        s.input = c.input;
        s.output = c.output;
        s.error = c.error;
        s.shell = c.shell;
        if (c.staged) {
            std::string run = site_->execute() + "/" + standin::starterStepId(s);
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
            ASSERT_EQ(chown(run.c_str(), uid_, gid_), 0);
            std::ofstream(run + "/true") << "left\n";
        }
        EXPECT_EQ(runStep(s), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty()) << site_->starterLog();
        EXPECT_EQ(site_->states().back(), c.state) << site_->starterLog();
        EXPECT_TRUE(anyMessage(site_->statuses(), c.message)) << site_->starterLog();
        EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)),
                  c.tasksTerminated ? 1 : 0);
        struct stat st;
        EXPECT_EQ(stat(file("epilog.ran").c_str(), &st), 0) << site_->starterLog();
        // Nothing was written through the link.
        EXPECT_NE(stat(file("elsewhere").c_str(), &st), 0);
    }
}

// The exit codes of the command line and of the signals before a job.
TEST_F(StarterProcess, ExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
    } cases[] = {{{}, 2},
                 {{"-p", "abc"}, 3},
                 {{"-p", "210"}, 4},
                 {{"-x"}, 5},
                 {{"-pv"}, 5},
                 {{"-p", "211", "-v", "-x"}, 1},
                 {{"-p", "211", "-c", site_->comm() + "/"}, 9}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "no options" : c.args.back());
        ASSERT_GT(site_->startStarter(c.args), 0);
        EXPECT_EQ(site_->exitCode(30000), c.code);
    }
    EXPECT_TRUE(
        contains(slurp(file("mail.out")), "is inconsistent with the communication directory"));
    struct Signal {
        int sig;
        int code;
    } signals[] = {{SIGTERM, 0}, {SIGTSTP, 10}, {SIGINT, 0}, {SIGQUIT, 0}};
    for (const Signal &sg : signals) {
        SCOPED_TRACE(sg.sig);
        pid_t pid = site_->startStarter({"-p", "211"});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(site_->waitFor("available " + std::to_string(pid)));
        // No polling frequency configured: the orphan check every 5 seconds.
        EXPECT_TRUE(contains(site_->starterLog(),
                             "The \"POLLING_FEQUENCY\" value (0) is not valid. Using default 5000"))
            << site_->starterLog();
        site_->signalStarter(sg.sig);
        EXPECT_EQ(site_->exitCode(30000), sg.code);
        // SIGTERM before a job removes the starter's log.
        struct stat st;
        EXPECT_EQ(stat((site_->logBase() + "." + std::to_string(pid)).c_str(), &st) == 0,
                  sg.sig != SIGTERM);
    }
}

// A prestarted starter takes its step as JobStepCmd, refuses another
// job's step, refuses every local user on its sockets, drops a start-up
// failure report that does not come from its child, survives malformed
// requests and registers its task in the freezer group.
TEST_F(StarterProcess, APrestartedStarterRunsTheStepItIsSent) {
    writeScript(file("task"), "echo $$\nexec sleep 60\n");
    site_->configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + file("freezer") + "\n");
    pid_t pid = site_->startStarter({"-p", "211"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(site_->waitFor("available " + std::to_string(pid))) << site_->starterLog();
    std::string group =
        file("freezer") + "/Tarv/" + std::to_string(getpid()) + "/" + std::to_string(pid);
    ASSERT_EQ(
        system(("mkdir -p " + group + " && touch " + group + "/tasks " + group + "/freezer.state")
                   .c_str()),
        0);
    {
        // A new job-queue host before any step: answered, nothing to update.
        auto c = site_->connectStarter(pid);
        ASSERT_TRUE(c);
        string host = "newschedd";
        int ack = 0;
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(4, 5, 156), 210) &&
                    c->route(host) && c->endofrecord(1));
        c->decode();
        EXPECT_TRUE(c->route(ack));
        EXPECT_EQ(ack, 1);
        EXPECT_TRUE(contains(site_->starterLog(), "(MOVE_SPOOL_JOBS) Tarv_starter Could not obtain "
                                                  "job object for step"))
            << site_->starterLog();
    }
    StarterStepShape s = stepShape(30);
    s.executable = file("task");
    Job *job = standin::buildStarterJob(s);
    // The job-queue side hands out its executable.
    job->get_ref("offer");
    site_->offer(job);
    EXPECT_EQ(site_->sendJobStep(pid, job), 1) << site_->starterLog();
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    Job *other = standin::buildStarterJob(stepShape(31));
    EXPECT_EQ(site_->sendJobStep(pid, other), -1000);
    EXPECT_EQ(site_->sendJobStep(pid, job), 1);
    other->rel_ref("starter standin job");
    job->rel_ref("starter standin job");

    // No local user reaches the starter's sockets.
    std::string transaction = StarterSockets::transactionPath(site_->comm().c_str(), pid).c_str();
    std::string child =
        StarterSockets::childPath(site_->comm().c_str(), standin::starterStepId(s).c_str()).c_str();
    for (const std::string &path : {transaction, child}) {
        std::pair<std::string, uid_t> target(path, uid_);
        int rc = inChild(
            [](void *arg) -> int {
                auto *p = static_cast<std::pair<std::string, uid_t> *>(arg);
                if (setuid(p->second) != 0) return 99;
                int error = 0;
                return Connection::openUnix(p->first.c_str(), SOCK_STREAM, &error) ? 1 : 0;
            },
            &target);
        EXPECT_EQ(rc, 0) << path;
    }
    // A start-up failure report from a process that is not a child.
    {
        int error = 0;
        auto c = Connection::openUnix(child.c_str(), SOCK_STREAM, &error);
        ASSERT_TRUE(c);
        int claimed = 1;
        string text = "forged";
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(5, 5, 87), 210) &&
                    c->route(claimed) && c->route(text) && c->endofrecord(1));
        int ack = 0;
        c->decode();
        EXPECT_TRUE(c->route(ack));
    }
    // Malformed requests: a signal order and a limit cut short.
    for (int number : {219, 78}) {
        auto c = site_->connectStarter(pid);
        ASSERT_TRUE(c);
        int sig = 15;
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(4, 5, number), 210) &&
                    c->route(sig) && c->endofrecord(1));
    }
    // The job goes back to the daemon (SendJob) and to a query (QueryJob),
    // and a spool move names the new job-queue host in the status file.
    for (int number : {88, 31}) {
        auto c = site_->connectStarter(pid);
        ASSERT_TRUE(c);
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(4, 5, number), 210) &&
                    c->endofrecord(1));
        Job *back = Job::createNew("back");
        Element *e = back;
        c->decode();
        ASSERT_TRUE(c->route(e)) << number;
        JobStep::Cursor jc;
        Step *first = back->getFirstJobStep(jc);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(std::string(first->id().c_str()), standin::starterStepId(s));
        if (number == 88) {
            int starter = 0;
            EXPECT_TRUE(c->route(starter));
            EXPECT_EQ(starter, pid);
        }
        back->rel_ref("back");
    }
    {
        auto c = site_->connectStarter(pid);
        ASSERT_TRUE(c);
        string host = "newschedd";
        int ack = 0;
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(4, 5, 156), 210) &&
                    c->route(host) && c->endofrecord(1));
        c->decode();
        EXPECT_TRUE(c->route(ack));
        EXPECT_EQ(ack, 1);
        StatusFile status(site_->execute().c_str(), standin::starterStepId(s).c_str());
        string saved;
        EXPECT_EQ(status.restoreString(107, saved), 0);
        EXPECT_EQ(std::string(saved.c_str()), "newschedd");
    }
    {
        auto c = site_->connectStarter(pid);
        ASSERT_TRUE(c);
        int ack = 0;
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(4, 5, 75), 210) &&
                    c->endofrecord(1));
        c->decode();
        EXPECT_TRUE(c->route(ack));
        EXPECT_EQ(ack, 1);
    }
    site_->signalStarter(SIGTERM);
    EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
    EXPECT_EQ(site_->states().back(), Status::STATUS_VACATED);
    std::string log = site_->starterLog();
    EXPECT_TRUE(
        contains(log, "claiming pid 1 from pid " + std::to_string(getpid()) + " is dropped"))
        << log;
    EXPECT_TRUE(contains(log, "Could not get command data")) << log;
    EXPECT_TRUE(contains(log, "Could not receive limit")) << log;
    std::string taskPid = slurp(iwd_ + "/out");
    EXPECT_FALSE(taskPid.empty());
    EXPECT_EQ(slurp(group + "/tasks"), taskPid);
    // The group was thawed before the task was signalled.
    EXPECT_EQ(slurp(group + "/freezer.state"), "THAWED\n");
    EXPECT_TRUE(contains(site_->starterLog(), "write pid " + taskPid.substr(0, taskPid.size() - 1) +
                                                  " of the child process to file " + group +
                                                  "/tasks"))
        << site_->starterLog();
}

// With the Unix path gone the starter reaches its execution daemon over
// TCP.
TEST_F(StarterProcess, TheStarterFallsBackToTcp) {
    site_->closeUnixListener();
    StarterStepShape s = stepShape(40);
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();
    ASSERT_FALSE(site_->states().empty());
    EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED);
    EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
    EXPECT_TRUE(contains(site_->starterLog(), "outbound transaction to path"))
        << site_->starterLog();
}

// A recovery starter reports the lost step: pending rejected, else vacated.
TEST_F(StarterProcess, RecoveryReportsTheLostStep) {
    struct Case {
        int state, final;
    } cases[] = {{1, Status::STATUS_REJECTED}, {4, Status::STATUS_VACATED}};
    int number = 50;
    for (const Case &c : cases) {
        site_ = std::make_unique<StartdStandin>(TARV_STARTER, ZQCHECKPRIV);
        ASSERT_TRUE(site_->ready());
        StarterStepShape s = stepShape(number++);
        Job *job = standin::buildStarterJob(s);
        JobStep::Cursor cursor;
        Step *step = job->getFirstJobStep(cursor);
        step->machineList().associations.firstLink()->elem->attribute->state(c.state);
        site_->offer(job);
        ASSERT_GT(site_->startStarter({"-p", "211", "-r", "-s", standin::starterStepId(s)}), 0);
        EXPECT_EQ(site_->exitCode(30000), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty());
        EXPECT_EQ(site_->states().back(), c.final);
        EXPECT_TRUE(anyMessage(site_->statuses(), "terminated before the job step completed"));
        EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
    }
}

// A prestarted starter whose execution daemon went away exits at the next
// orphan check and removes its log.
TEST_F(StarterProcess, AnOrphanedPrestartedStarterExits) {
    site_->configure("POLLING_FREQUENCY = 1\n");
    std::string script = "TARV_CONFIG=" + site_->dir() + "/Tarv.cfg " + site_->bin() +
                         "/Tarv_starter -p 211 & echo $! > " + file("orphan.pid") + "; sleep 0.5";
    ASSERT_EQ(system(script.c_str()), 0);
    pid_t pid = static_cast<pid_t>(std::atoi(slurp(file("orphan.pid")).c_str()));
    ASSERT_GT(pid, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) usleep(100000);
    }
    EXPECT_TRUE(gone);
    struct stat st;
    EXPECT_NE(stat((site_->logBase() + "." + std::to_string(pid)).c_str(), &st), 0);
}

// An order that comes while the READY report is being sent again ends the
// step there: no task starts, the epilog runs, and the last status is the
// order's.
TEST_F(StarterProcess, AnOrderDuringTheReadySendStartsNoTask) {
    writeScript(file("epilog"), "touch " + file("epilog.ran") + "\n");
    writeScript(file("task"), "touch " + iwd_ + "/task.ran\n");
    site_->configure("JOB_EPILOG = " + file("epilog") + "\n");
    StarterStepShape s = stepShape(130);
    s.executable = file("task");
    site_->holdStatus(Status::STATUS_READY);
    site_->offer(standin::buildStarterJob(s));
    ASSERT_GT(site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}), 0);
    ASSERT_TRUE(site_->waitFor("held status " + std::to_string(Status::STATUS_READY)))
        << site_->starterLog();
    // Pending when the first try fails, so taken while the report waits
    // for its next try.
    site_->signalStarter(SIGTERM);
    site_->releaseStatus();
    EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
    std::vector<int> states = site_->states();
    ASSERT_FALSE(states.empty()) << site_->starterLog();
    EXPECT_EQ(states.back(), Status::STATUS_VACATED) << site_->starterLog();
    for (int state : states) {
        EXPECT_NE(state, Status::STATUS_RUNNING);
        EXPECT_NE(state, Status::STATUS_STARTED);
    }
    EXPECT_TRUE(anyMessage(site_->statuses(), "Received vacate order"));
    EXPECT_EQ(site_->count("terminated " + standin::starterStepId(s)), 1);
    std::string log = site_->starterLog();
    EXPECT_FALSE(contains(log, "Main task program started")) << log;
    struct stat st;
    EXPECT_EQ(stat(file("epilog.ran").c_str(), &st), 0) << log;
    EXPECT_NE(stat((iwd_ + "/task.ran").c_str(), &st), 0) << log;
}

// The orders that reach a running step, by signal and by transaction, each
// with the state and message it ends the step in.
TEST_F(StarterProcess, OrdersEndTheStepInTheirState) {
    enum Via { Signal, SignalJob, HardLimit, Complete };
    struct Case {
        const char *name;
        Via via;
        int sig;
        int state;
        const char *message;
    } cases[] = {
        {"SIGINT removes", Signal, SIGINT, 13, "Received remove order"},
        {"SIGQUIT kills", Signal, SIGQUIT, 13, "Received kill order"},
        {"SIGHUP rejects", Signal, SIGHUP, 12, "Job is assigned to starter"},
        {"a signal to the step", SignalJob, SIGTERM, 11, "terminated with a signal 15"},
        {"a hard wall-clock limit", HardLimit, 0, 13, "Hard wall_clock limit exceeded"},
        {"complete", Complete, 0, 11, ""},
    };
    int number = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site_ = std::make_unique<StartdStandin>(TARV_STARTER, ZQCHECKPRIV);
        ASSERT_TRUE(site_->ready());
        writeScript(file("task"), "exec sleep 60\n");
        StarterStepShape s = stepShape(number++);
        s.iwd = "/tmp";
        s.output = "/dev/null";
        s.error = "/dev/null";
        s.executable = file("task");
        site_->offer(standin::buildStarterJob(s));
        pid_t pid = site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)});
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
        if (c.via == Signal) {
            site_->signalStarter(c.sig);
        } else {
            auto conn = site_->connectStarter(pid);
            ASSERT_TRUE(conn);
            int code = c.via == SignalJob ? 219 : c.via == HardLimit ? 78 : 89;
            ASSERT_TRUE(Connection::writeHeader(*conn, RouteFlag::make(4, 5, code), 210));
            bool ok = true;
            if (c.via == SignalJob) {
                int sig = c.sig, type = 219, mode = 0, flag = 0;
                string id = standin::starterStepId(s).c_str();
                ok = conn->route(sig) && conn->route(id) && conn->route(type) &&
                     conn->route(mode) && conn->route(flag);
            } else if (c.via == HardLimit) {
                int type = 2;
                ZqLimit limit(10, 5, ZqLimit::WALL_CLOCK);
                Element *e = &limit;
                ok = conn->route(type) && conn->route(e);
            }
            ASSERT_TRUE(ok && conn->endofrecord(1));
        }
        EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty());
        EXPECT_EQ(site_->states().back(), c.state) << site_->starterLog();
        if (*c.message) {
            EXPECT_TRUE(anyMessage(site_->statuses(), c.message)) << site_->starterLog();
        }
    }
}

// A starter killed mid-run leaves its status file; the recovery starter
// restores the environment from it and runs the epilog, then reports the
// step vacated.
TEST_F(StarterProcess, RecoveryRunsTheEpilogOfAKilledStarter) {
    writeScript(file("prolog"), "exit 0\n");
    writeScript(file("epilog"), "env > " + file("epilog.out") + "\n");
    writeScript(file("task"), "echo $$\nexec sleep 60\n");
    site_->configure("JOB_PROLOG = " + file("prolog") + "\nJOB_EPILOG = " + file("epilog") + "\n");
    StarterStepShape s = stepShape(70);
    s.executable = file("task");
    site_->offer(standin::buildStarterJob(s));
    ASSERT_GT(site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}), 0);
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    site_->signalStarter(SIGKILL);
    EXPECT_EQ(site_->exitCode(30000), 128 + SIGKILL);
    // The lost task is not the recovery's business; the test ends it.
    pid_t task = 0;
    for (int i = 0; i < 3000 && (task = std::atoi(slurp(iwd_ + "/out").c_str())) <= 0; ++i)
        usleep(10000);
    ASSERT_GT(task, 0);
    ::kill(task, SIGKILL);

    Job *again = standin::buildStarterJob(s);
    JobStep::Cursor cursor;
    again->getFirstJobStep(cursor)->machineList().associations.firstLink()->elem->attribute->state(
        4);
    site_->offer(again);
    ASSERT_GT(site_->startStarter({"-p", "211", "-r", "-s", standin::starterStepId(s)}), 0);
    EXPECT_EQ(site_->exitCode(30000), 0) << site_->starterLog();
    EXPECT_EQ(site_->states().back(), Status::STATUS_VACATED);
    std::string epilog = slurp(file("epilog.out"));
    EXPECT_TRUE(contains(epilog, "TARV_STEP_ID=" + standin::starterStepId(s)))
        << site_->starterLog();
    EXPECT_TRUE(contains(epilog, "TARV_PROLOG_EXIT_CODE=0")) << epilog;
}

// SIGUSR1 stops the step's processes and SIGCONT lets them go on.
TEST_F(StarterProcess, SuspendAndResume) {
    writeScript(file("task"), "echo $$\nexec sleep 60\n");
    StarterStepShape s = stepShape(80);
    s.executable = file("task");
    site_->offer(standin::buildStarterJob(s));
    ASSERT_GT(site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}), 0);
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    pid_t task = 0;
    for (int i = 0; i < 3000 && (task = std::atoi(slurp(iwd_ + "/out").c_str())) <= 0; ++i)
        usleep(10000);
    ASSERT_GT(task, 0);
    auto stateOf = [&] {
        std::string stat = slurp("/proc/" + std::to_string(task) + "/stat");
        size_t close = stat.rfind(')');
        return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
    };
    auto waitState = [&](char wanted) {
        for (int i = 0; i < 3000 && stateOf() != wanted; ++i) usleep(10000);
        return stateOf();
    };
    site_->signalStarter(SIGUSR1);
    EXPECT_EQ(waitState('T'), 'T');
    site_->signalStarter(SIGCONT);
    EXPECT_EQ(waitState('S'), 'S');
    site_->signalStarter(SIGTERM);
    EXPECT_EQ(site_->exitCode(30000), 0) << site_->starterLog();
    std::string log = site_->starterLog();
    EXPECT_TRUE(contains(log, "Suspending step with active process count = 1")) << log;
    EXPECT_TRUE(contains(log, "Resuming step with active process count = 1")) << log;
}

// A soft CPU limit reported by the execution daemon sends SIGXCPU to the
// task's group and leaves the step running.
TEST_F(StarterProcess, ASoftLimitSignalsTheTaskAndTheStepGoesOn) {
    writeScript(file("task"),
                "trap 'echo xcpu' XCPU\ntouch ready\n"
                "while :; do sleep 1; done\n");
    StarterStepShape s = stepShape(90);
    s.executable = file("task");
    site_->offer(standin::buildStarterJob(s));
    pid_t pid = site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    struct stat st;
    for (int i = 0; i < 3000 && stat((iwd_ + "/ready").c_str(), &st) != 0; ++i) usleep(10000);
    {
        auto conn = site_->connectStarter(pid);
        ASSERT_TRUE(conn);
        int type = 1;
        ZqLimit limit(600, 300, ZqLimit::CPU);
        Element *e = &limit;
        ASSERT_TRUE(Connection::writeHeader(*conn, RouteFlag::make(4, 5, 78), 210) &&
                    conn->route(type) && conn->route(e) && conn->endofrecord(1));
    }
    bool signalled = false;
    for (int i = 0; i < 3000 && !signalled; ++i) {
        signalled = contains(slurp(iwd_ + "/out"), "xcpu");
        if (!signalled) usleep(10000);
    }
    EXPECT_TRUE(signalled) << site_->starterLog();
    EXPECT_EQ(site_->exitCode(0), -1);  // still running
    site_->signalStarter(SIGTERM);
    EXPECT_EQ(site_->exitCode(30000), 0) << site_->starterLog();
    EXPECT_TRUE(
        anyMessage(site_->statuses(), "Soft cpu limit exceeded. Soft limit 300, Hard limit 600"))
        << site_->starterLog();
}

// With an administrator who is not root the starter runs as that user
// between its stages: the prolog and epilog run as the administrator, the
// task as the job's user, and the step completes.
TEST_F(StarterProcess, TheStarterRunsAsAnUnprivilegedAdministrator) {
    TestUsers &users = TestUsers::get();
    passwd *admin = getpwnam(users.second.c_str());
    ASSERT_NE(admin, nullptr);
    ASSERT_TRUE(site_->setAdministrator(users.second));
    std::string marks = site_->dir() + "/marks";
    ASSERT_EQ(mkdir(marks.c_str(), 0777), 0);
    ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
    writeScript(file("prolog"), "id -u > " + marks + "/prolog\n");
    writeScript(file("epilog"), "id -u > " + marks + "/epilog\n");
    writeScript(file("task"), "id -u\n");
    site_->configure("JOB_PROLOG = " + file("prolog") + "\nJOB_EPILOG = " + file("epilog") + "\n");
    StarterStepShape s = stepShape(95);
    s.executable = file("task");
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();
    ASSERT_FALSE(site_->states().empty()) << site_->starterLog();
    EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED) << site_->starterLog();
    EXPECT_EQ(slurp(marks + "/prolog"), std::to_string(admin->pw_uid) + "\n");
    EXPECT_EQ(slurp(marks + "/epilog"), std::to_string(admin->pw_uid) + "\n");
    EXPECT_EQ(slurp(iwd_ + "/out"), std::to_string(uid_) + "\n");
    struct stat st;
    ASSERT_EQ(stat((site_->logBase() + "." + std::to_string(site_->starterPid())).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, admin->pw_uid);
}
// The task's limits: the user's own entry in the system limits file is
// applied after all limits were opened (none: the unlimited defaults, and
// the log says so), and the class's nice value is added to the task's.
// The child's set-up lines reach the starter's log.
TEST_F(StarterProcess, TheTaskGetsTheUsersOwnSystemLimitsAndTheClassNice) {
    LimitsFileLines limits;
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    int expectedNice = base + 5 > 19 ? 19 : base + 5;
    struct Case {
        const char *name;
        const char *lines;  // added to the limits file for the user
        const char *locks;  // the task's soft and hard file-lock limits
        bool unlimited;     // the log names the unlimited defaults
    } cases[] = {{"no entry", "", "unlimited unlimited", true},
                 {"the user's entry", "hard locks 77\n", "55 77", false}};
    int number = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.lines) {
            limits.add(user_ + " " + c.lines + user_ + " soft locks 55\n");
        } else if (!limits.hasNoEntry()) {
            continue;  // this machine keeps limits of its own
        }
        ASSERT_NO_FATAL_FAILURE(freshSite());
        std::ofstream(site_->dir() + "/Tarv_admin")
            << "localhost: type = machine\n    alias = $(HOST)\n"
            << "No_Class: type = class\n    nice = 5\n";
        writeScript(file("task"),
                    "awk '/^Max file locks/ {print $4, $5}' /proc/self/limits\nnice\n");
        StarterStepShape s = stepShape(number++);
        s.executable = file("task");
        EXPECT_EQ(runStep(s), 0) << site_->starterLog();
        EXPECT_EQ(slurp(iwd_ + "/out"),
                  std::string(c.locks) + "\n" + std::to_string(expectedNice) + "\n")
            << site_->starterLog();
        std::string log = site_->starterLog();
        EXPECT_EQ(contains(log, "Unlimited process limits will be used as the default  for the "
                                "user job step."),
                  c.unlimited)
            << log;
        EXPECT_TRUE(contains(log, "Incrementing nice value by 5")) << log;
    }
}

// Limits reported for a step that is already ending are only logged: the
// vacated step stays vacated.
TEST_F(StarterProcess, LimitsOfATerminatedStepAreIgnored) {
    writeScript(file("task"), "trap '' TERM\ntouch ready\nwhile :; do sleep 1; done\n");
    site_->configure("STARTER_KILL_GRACE = 1\n");
    StarterStepShape s = stepShape(110);
    s.executable = file("task");
    site_->offer(standin::buildStarterJob(s));
    pid_t pid = site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    struct stat st;
    for (int i = 0; i < 3000 && stat((iwd_ + "/ready").c_str(), &st) != 0; ++i) usleep(10000);
    site_->signalStarter(SIGTERM);
    ASSERT_TRUE(logShows(*site_, "Received vacate order")) << site_->starterLog();
    EXPECT_TRUE(reportLimit(*site_, pid, 2, ZqLimit(10, 5, ZqLimit::WALL_CLOCK)));
    EXPECT_TRUE(reportLimit(*site_, pid, 1, ZqLimit(600, 300, ZqLimit::CPU)));
    EXPECT_TRUE(logShows(*site_, "soft cpu limit has been exceeded but is being ignored because "
                                 "step is already in a terminated state"))
        << site_->starterLog();
    EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
    std::string log = site_->starterLog();
    EXPECT_TRUE(contains(log, "hard wall_clock limit has been exceeded but is being ignored "
                              "because step is already in a terminated state"))
        << log;
    ASSERT_FALSE(site_->states().empty());
    EXPECT_EQ(site_->states().back(), Status::STATUS_VACATED);
    EXPECT_FALSE(anyMessage(site_->statuses(), "limit exceeded")) << log;
}

// A starter that faults notes the signal in its log, takes the core
// directory given with -C and dies by the signal.
TEST_F(StarterProcess, AFaultingStarterLogsTheSignalAndDiesByIt) {
    writeScript(file("task"), "echo $$\nexec sleep 60\n");
    std::string cores = file("cores");
    ASSERT_EQ(mkdir(cores.c_str(), 0755), 0);
    StarterStepShape s = stepShape(120);
    s.executable = file("task");
    site_->offer(standin::buildStarterJob(s));
    ASSERT_GT(site_->startStarter({"-p", "211", "-C", cores, "-s", standin::starterStepId(s)}), 0);
    ASSERT_TRUE(site_->waitFor("status 4")) << site_->starterLog();
    site_->signalStarter(SIGSEGV);
    EXPECT_EQ(site_->exitCode(30000), 128 + SIGSEGV);
    pid_t task = 0;
    for (int i = 0; i < 3000 && (task = std::atoi(slurp(iwd_ + "/out").c_str())) <= 0; ++i)
        usleep(10000);
    if (task > 0) ::kill(-task, SIGKILL);
    std::string log = site_->starterLog();
    EXPECT_TRUE(contains(log, "SIGNAL 11 .. performing coredump to /tmp.")) << log;
    EXPECT_FALSE(contains(log, "Unable to chdir to coredir")) << log;
}
// Runs body in a child with the ids of user (no other groups); its exit
// status.
int asUser(const std::string &user, const std::function<int()> &body) {
    passwd *pw = getpwnam(user.c_str());
    if (!pw) return -1;
    std::pair<const std::function<int()> *, passwd> arg(&body, *pw);
    return inChild(
        [](void *a) -> int {
            auto *p = static_cast<std::pair<const std::function<int()> *, passwd> *>(a);
            if (setgroups(0, nullptr) != 0 || setgid(p->second.pw_gid) != 0 ||
                setuid(p->second.pw_uid) != 0)
                return 99;
            return (*p->first)();
        },
        &arg);
}

// Waits (bounded) until path exists.
bool appears(const std::string &path) {
    struct stat st;
    for (int i = 0; i < 3000; ++i) {
        if (lstat(path.c_str(), &st) == 0) return true;
        usleep(10000);
    }
    return false;
}

// What another user planted at the step's run directory before the job
// number was handed out is removed (as its planter, never followed) and
// the directory is made afresh, the user's own: the planter can no longer
// swap the staged program (its rename over it, made while the user
// environment prolog holds the step after the staging, fails), and the
// task runs the program staged from the job-queue daemon.
TEST_F(StarterProcess, APlantedRunDirectoryIsReplacedByTheUsersOwn) {
    TestUsers &users = TestUsers::get();
    passwd *planter = getpwnam(users.second.c_str());
    ASSERT_NE(planter, nullptr);
    enum Planted { OpenDirectory, LinkToPlantersDirectory, LinkToRootsDirectory, PlantersFile };
    struct Case {
        const char *name;
        Planted planted;
    } cases[] = {{"another user's open directory", OpenDirectory},
                 {"a link to another user's directory", LinkToPlantersDirectory},
                 {"a link to root's directory", LinkToRootsDirectory},
                 {"another user's file", PlantersFile}};
    int number = 130;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        std::string marks = file("marks");
        ASSERT_EQ(mkdir(marks.c_str(), 0777), 0);
        ASSERT_EQ(chmod(marks.c_str(), 0777), 0);
        writeScript(file("task"), "echo staged\n");
        writeScript(file("ueprolog"), "touch " + marks + "/staged\ni=0\nwhile [ ! -e " + marks +
                                          "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); "
                                          "done\n");
        site_->configure("JOB_USER_PROLOG = " + file("ueprolog") + "\n");
        StarterStepShape s = stepShape(number++);
        s.executable = file("task");
        std::string run = site_->execute() + "/" + standin::starterStepId(s);
        // The planter's own directory, open to everyone, with its program.
        std::string theirs = c.planted == OpenDirectory ? run : file("theirs");
        ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
        ASSERT_EQ(chown(theirs.c_str(), planter->pw_uid, planter->pw_gid), 0);
        writeScript(theirs + "/evil", "echo evil\n");
        ASSERT_EQ(chown((theirs + "/evil").c_str(), planter->pw_uid, planter->pw_gid), 0);
        std::string roots = file("roots");
        ASSERT_EQ(mkdir(roots.c_str(), 0755), 0);
        if (c.planted == LinkToPlantersDirectory || c.planted == LinkToRootsDirectory) {
            ASSERT_EQ(
                symlink((c.planted == LinkToRootsDirectory ? roots : theirs).c_str(), run.c_str()),
                0);
            ASSERT_EQ(lchown(run.c_str(), planter->pw_uid, planter->pw_gid), 0);
        } else if (c.planted == PlantersFile) {
            std::ofstream(run) << "planted\n";
            ASSERT_EQ(chown(run.c_str(), planter->pw_uid, planter->pw_gid), 0);
        }

        site_->offer(standin::buildStarterJob(s));
        ASSERT_GT(site_->startStarter({"-p", "211", "-s", standin::starterStepId(s)}), 0);
        ASSERT_TRUE(appears(marks + "/staged")) << site_->starterLog();
        // The planter's swap, once the program is staged.
        std::string from = run + "/evil", to = run + "/task";
        int swapped = asUser(users.second, [&] { return rename(from.c_str(), to.c_str()) == 0; });
        std::ofstream(marks + "/go") << "";
        EXPECT_EQ(site_->exitCode(60000), 0) << site_->starterLog();
        EXPECT_EQ(swapped, 0) << "the planter replaced the staged program";
        ASSERT_FALSE(site_->states().empty()) << site_->starterLog();
        EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED) << site_->starterLog();
        EXPECT_EQ(slurp(iwd_ + "/out"), "staged\n") << site_->starterLog();
        struct stat st;
        ASSERT_EQ(lstat(run.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, uid_);
        EXPECT_EQ(st.st_gid, gid_) << "not made with the administrator's group";
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(lstat(to.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid_);
        EXPECT_EQ(st.st_gid, gid_);
        // The removal followed no link: what the links led to is there.
        EXPECT_EQ(lstat((file("theirs") + "/evil").c_str(), &st) == 0, c.planted != OpenDirectory);
        ASSERT_EQ(lstat(roots.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
    }
}

// A run directory left by an earlier run of the user's is reused.
TEST_F(StarterProcess, TheUsersOwnRunDirectoryIsReused) {
    writeScript(file("task"), "echo staged\n");
    StarterStepShape s = stepShape(140);
    s.executable = file("task");
    std::string run = site_->execute() + "/" + standin::starterStepId(s);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(chown(run.c_str(), uid_, gid_), 0);
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();
    EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED) << site_->starterLog();
    EXPECT_EQ(slurp(iwd_ + "/out"), "staged\n");
    EXPECT_TRUE(contains(site_->starterLog(), "already exists from a previous run."))
        << site_->starterLog();
    EXPECT_TRUE(contains(site_->starterLog(), "\tReusing the directory")) << site_->starterLog();
}

// The empty error file is removed at the end with the user's whole
// identity: not root's file in a directory only root's group may write
// in, and the user's own file in a directory of one of the user's groups.
TEST_F(StarterProcess, TheEmptyErrorFileIsRemovedAsTheUserCould) {
    TestUsers &users = TestUsers::get();
    group *shared = getgrnam(users.group.c_str());
    ASSERT_NE(shared, nullptr);
    struct Case {
        const char *name;
        gid_t dirGroup;
        mode_t dirMode;
        bool rootsFile;  // root's empty file is there before the step
        int state;
        bool removed;
    } cases[] = {{"root's file, root's group", 0, 0775, true, Status::STATUS_REJECTED, false},
                 {"the user's file, the user's group", shared->gr_gid, 0770, false,
                  Status::STATUS_COMPLETED, true}};
    int number = 150;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(freshSite());
        std::string dir = file("errors");
        ASSERT_EQ(mkdir(dir.c_str(), c.dirMode), 0);
        ASSERT_EQ(chown(dir.c_str(), 0, c.dirGroup), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.dirMode), 0);
        std::string err = dir + "/err";
        if (c.rootsFile) {
            std::ofstream(err) << "";
            ASSERT_EQ(chmod(err.c_str(), 0644), 0);
        }
        writeScript(file("task"), "exit 0\n");
        StarterStepShape s = stepShape(number++);
        s.executable = file("task");
        s.error = err;
        EXPECT_EQ(runStep(s), 0) << site_->starterLog();
        ASSERT_FALSE(site_->states().empty()) << site_->starterLog();
        EXPECT_EQ(site_->states().back(), c.state) << site_->starterLog();
        struct stat st;
        EXPECT_EQ(lstat(err.c_str(), &st) != 0, c.removed) << site_->starterLog();
    }
}

// The user's own links among the standard files are followed (as the
// user they grant nothing more): out -> logs/out.log takes the output.
TEST_F(StarterProcess, TheUsersOwnLinksToStandardFilesAreFollowed) {
    std::string logs = iwd_ + "/logs";
    ASSERT_EQ(mkdir(logs.c_str(), 0755), 0);
    ASSERT_EQ(chown(logs.c_str(), uid_, gid_), 0);
    for (const char *name : {"out", "err"}) {
        std::string link = iwd_ + "/" + name;
        ASSERT_EQ(symlink((std::string("logs/") + name + ".log").c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), uid_, gid_), 0);
    }
    writeScript(file("task"), "id -u\necho oops >&2\n");
    StarterStepShape s = stepShape(160);
    s.executable = file("task");
    EXPECT_EQ(runStep(s), 0) << site_->starterLog();
    ASSERT_FALSE(site_->states().empty()) << site_->starterLog();
    EXPECT_EQ(site_->states().back(), Status::STATUS_COMPLETED) << site_->starterLog();
    EXPECT_EQ(slurp(logs + "/out.log"), std::to_string(uid_) + "\n");
    EXPECT_EQ(slurp(logs + "/err.log"), "oops\n");
}
}  // namespace
