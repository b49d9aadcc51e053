// The master as a real process on a configuration in a scratch directory
// with reserved ports, supervising daemon stand-ins (testing/daemon_standin)
// as its job-queue daemon, execution daemon (and starter) and resource
// manager. The stand-ins record their command lines, pids and signals in one
// events file; a mail sink collects what the master mails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/sync/Semaphore.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 30000;

class Site {
  public:
    Site() {
        char pattern[] = "/tmp/master-process-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0755);
        mkdir(comm().c_str(), 0777);
        chmod(comm().c_str(), 0777);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = " + dir + "/Tarv_config\n");
        write("Tarv_admin", "localhost: type = machine\n    alias = $(HOST)\n");
        write("mail.sh", "#!/bin/sh\ncat >> '" + dir + "/mail.out'\n");
        chmod((dir + "/mail.sh").c_str(), 0755);
        configure();
    }
    ~Site() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // extra replaces lines of the base configuration: a keyword given in
    // extra is left out of the base.
    void configure(const std::string &extra = "") {
        const std::string standin = DAEMON_STANDIN;
        std::vector<std::pair<std::string, std::string>> base = {
            {"ADMIN_FILE", dir + "/Tarv_admin"},
            {"MASTER", TARV_MASTER},
            {"MASTER_LOG", log()},
            {"MASTER_DEBUG", "D_GENERAL"},
            {"MASTER_LOG_BUFFER", "100"},
            {"SCHEDD", standin},
            {"SCHEDD_LOG", dir + "/Tarv_schedd.log"},
            {"STARTD", standin},
            {"STARTD_LOG", dir + "/Tarv_startd.log"},
            {"STARTER", standin},
            {"STARTER_LOG", dir + "/Tarv_starter.log"},
            {"RESOURCE_MGR", standin},
            {"RESOURCE_MGR_LOG", dir + "/Tarv_resource_mgr.log"},
            {"RESOURCE_MGR_LIST", "localhost"},
            {"TARV_ADMIN", "root"},
            {"COMM", comm()},
            {"MAIL_PROGRAM", dir + "/mail.sh"},
            {"MACHINE_AUTHENTICATION_OFF", "true"},
            {"ERROR_LOG", dir + "/errors"},
            {"SCHEDULER_VERSION_FILE", dir + "/scheduler.vrmf"},
            {"RESOURCE_MGR_VERSION_FILE", dir + "/resmgr.vrmf"},
            {"RESTARTS_PER_HOUR", "5"},
            {"MASTER_STREAM_PORT", std::to_string(masterPort)},
            {"MASTER_DGRAM_PORT", std::to_string(dgramPort)},
            {"STARTD_STREAM_PORT", std::to_string(startdPort)},
            {"SCHEDD_STREAM_PORT", std::to_string(scheddPort)},
            {"NEGOTIATOR_STREAM_PORT", std::to_string(negotiatorPort)},
        };
        std::string text;
        for (const auto &[keyword, value] : base)
            if (extra.find(keyword + " =") == std::string::npos) text += keyword + " = " + value + "\n";
        write("Tarv_config", text + extra);
    }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    // What the stand-in named name does at its next start.
    void mode(const std::string &name, const std::string &what) const {
        write(name + ".mode", what + "\n");
    }
    std::string log() const { return dir + "/MasterLog"; }
    std::string events() const { return dir + "/events"; }
    std::string mail() const { return dir + "/mail.out"; }
    std::string out() const { return dir + "/out"; }
    std::string comm() const { return dir + "/comm"; }

    std::vector<string> env(bool path = true) const {
        std::vector<string> env{("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(),
                                ("TARV_LOG_DUMP_DIR=" + dir).c_str(),
                                ("TARV_DAEMON_STANDIN_EVENTS=" + events()).c_str(),
                                ("TARV_DAEMON_STANDIN_DIR=" + dir).c_str()};
        if (path) env.push_back("PATH=/usr/bin:/bin");
        return env;
    }

    std::string dir;

  private:
    standin::ReservedPort ports_[5];

  public:
    const int masterPort = ports_[0].port(), dgramPort = ports_[1].port(),
              startdPort = ports_[2].port(), scheddPort = ports_[3].port(),
              negotiatorPort = ports_[4].port();
};

// Tarv_master with its standard output and error in the site's "out".
class Master {
  public:
    Master(const Site &site, std::vector<std::string> args, uid_t uid = static_cast<uid_t>(-1),
           gid_t gid = static_cast<gid_t>(-1), const std::vector<std::string> &extraEnv = {},
           bool path = true) {
        int fd = open(site.out().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        process_.setStdFds(null, fd, fd);
        if (uid != static_cast<uid_t>(-1)) process_.setIds(uid, gid);
        std::vector<string> argv{"Tarv_master"};
        for (const std::string &a : args) argv.push_back(a.c_str());
        std::vector<string> env = site.env(path);
        for (const std::string &e : extraEnv) env.push_back(e.c_str());
        EXPECT_GT(process_.spawnve(&exited_, TARV_MASTER, argv, env), 0);
        close(fd);
        close(null);
    }
    ~Master() {
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
    }
    int signal(int sig) { return process_.kill(sig); }
    pid_t pid() const { return process_.pid(); }
    bool ended() const { return exited_.posted(); }
    // The exit status, 128 + the signal for a signalled end, -1 when it
    // has not ended.
    int exitCode() {
        int status = 0;
        if (!exited_.timedWait(kWaitMs, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    Process process_;
    Event exited_;
};

// The start records of the stand-ins: "start <name> pid P ppid Q pgrp G argv ...".
struct Start {
    std::string name;
    int pid = -1, ppid = -1, pgrp = -1;
    std::string argv;
};

std::vector<Start> startsOf(const Site &site, const std::string &name = "") {
    std::vector<Start> starts;
    for (const std::string &line : linesOf(site.events())) {
        std::istringstream in(line);
        std::string word, skip;
        Start s;
        if (!(in >> word) || word != "start") continue;
        in >> s.name >> skip >> s.pid >> skip >> s.ppid >> skip >> s.pgrp >> skip;
        std::getline(in, s.argv);
        if (!s.argv.empty() && s.argv[0] == ' ') s.argv.erase(0, 1);
        if (name.empty() || s.name == name) starts.push_back(s);
    }
    return starts;
}

int lastPid(const Site &site, const std::string &name) {
    std::vector<Start> s = startsOf(site, name);
    return s.empty() ? -1 : s.back().pid;
}

bool allStarted(const Site &site, int times = 1) {
    for (const char *name : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        if (!waitFor(site.events(), std::string("start ") + name, times)) return false;
    return true;
}

// Both the output and the log: early messages go to standard error, later
// ones to the log file.
bool saidSomewhere(const Site &site, const std::string &text) {
    return countOf(site.out(), text) > 0 || countOf(site.log(), text) > 0;
}

bool running(int pid) { return pid > 0 && kill(pid, 0) == 0; }

// A forking master's parent ends, so the master becomes this test's child
// and its end can be waited for.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};
const Subreaper subreaper;

int waitForOrphan(int pid) {
    int status = 0;
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        usleep(10000);
    }
    return -1;
}

TEST(MasterProcess, ReleasesItsCallerWhenReadyAndStartsEachDaemonWithItsCommandLine) {
    Site site;
    site.configure("STARTD_COREDUMP_DIR = " + site.dir + "/core\nRESOURCE_MGR_COREDUMP_DIR = " +
                   site.dir + "/core\n");
    Master caller(site, {"-d"});
    EXPECT_EQ(caller.exitCode(), 128 + SIGKILL) << "the caller is released once the checks pass";
    ASSERT_TRUE(allStarted(site));
    const std::string comm = site.comm(), core = site.dir + "/core";
    const std::vector<Start> starts = startsOf(site);
    ASSERT_EQ(starts.size(), 3u);
    const int master = starts[0].ppid;
    for (const Start &s : starts) {
        EXPECT_EQ(s.ppid, master) << s.name;
        EXPECT_EQ(s.pgrp, s.pid) << s.name << " leads its own process group";
        const std::string expected = s.name == "Tarv_startd"   ? "-f -d -C " + core + " -c " + comm
                                     : s.name == "Tarv_schedd" ? "-f -c " + comm
                                                               : "-f -c " + comm + " -C " + core;
        EXPECT_EQ(s.argv, expected) << s.name;
    }
    EXPECT_TRUE(waitFor(site.dir + "/errors", "Started Tarv_startd, pid and pgroup = ", 1));
    EXPECT_GE(countOf(site.out(), "ResourceManager = localhost"), 1);

    // A second master finds the ports in use and starts nothing: its caller
    // is not released but ends with 0 once the master has ended.
    {
        Master second(site, {});
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_GE(countOf(site.out(), "Tarv_master, port " + std::to_string(site.masterPort)), 1);
        EXPECT_GE(countOf(site.out(), "Tarvex not started."), 1);
    }
    EXPECT_EQ(startsOf(site).size(), 3u);

    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForOrphan(master), 0);
    for (const Start &s : starts) EXPECT_FALSE(running(s.pid)) << s.name;
}

TEST(MasterProcess, EverySlotWantedHereStartsAndARegionWithoutManagersWantsNone) {
    const std::string standin = DAEMON_STANDIN;
    const struct {
        const char *what;
        const char *managers;  // the region's manager list
        bool regionManager;
    } cases[] = {{"the region's first manager is this machine", "    region_mgr_list = localhost\n",
                  true},
                 {"a region without managers", "", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        site.write("Tarv_admin", std::string("localhost: type = machine\n    alias = $(HOST)\n"
                                             "    region = r1\n    x_runs_here = true\n"
                                             "r1: type = region\n") +
                                     c.managers);
        site.configure("CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR = " + standin +
                       "\nNEGOTIATOR_LOG = " + site.dir + "/cm.log\nKBDD = " + standin +
                       "\nKBDD_LOG = " + site.dir + "/kbdd.log\nREGION_MGR = " + standin +
                       "\nREGION_MGR_LOG = " + site.dir + "/regmgr.log\n");
        Master master(site, {"-f"});
        const int expected = c.regionManager ? 6 : 5;
        ASSERT_TRUE(waitFor(site.log(), " started, pid = ", expected));
        ASSERT_TRUE(waitFor(site.events(), "start Tarv_", expected));
        EXPECT_EQ(startsOf(site, "Tarv_region_mgr").size(), c.regionManager ? 1u : 0u);
        EXPECT_EQ(countOf(site.log(), "names no known region manager"), c.regionManager ? 0 : 1);
        for (const char *name : {"Tarv_negotiator", "Tarv_kbdd"})
            EXPECT_EQ(startsOf(site, name).size(), 1u) << name;
        master.signal(SIGTERM);
        EXPECT_EQ(master.exitCode(), 0);
        // The shutdown goes through the slots in order.
        std::vector<std::string> log = linesOf(site.log());
        int previous = -1;
        for (const char *name : {"Tarv_negotiator", "Tarv_schedd", "Tarv_startd", "Tarv_kbdd",
                                 "Tarv_region_mgr", "Tarv_resource_mgr"}) {
            int at = indexOf(log, std::string("Sending SIGTERM to ") + name + ",");
            if (at < 0) continue;
            EXPECT_GT(at, previous) << name;
            previous = at;
        }
    }
}

TEST(MasterProcess, WithoutDaemonsTheCallerWaitsAndARecycledMasterReleasesItAtOnce) {
    Site site;
    // -n: no check, no daemon, and the caller is never released.
    {
        Master caller(site, {"-n"});
        ASSERT_TRUE(waitFor(site.log(), "NOT Starting", 3));
        EXPECT_FALSE(caller.ended());
        std::ifstream children("/proc/" + std::to_string(caller.pid()) + "/task/" +
                               std::to_string(caller.pid()) + "/children");
        int master = -1;
        ASSERT_TRUE(children >> master);
        ASSERT_EQ(kill(master, SIGTERM), 0);
        EXPECT_EQ(caller.exitCode(), 0) << "the caller ends when the master does";
        EXPECT_TRUE(startsOf(site).empty());
    }
    // -r: released before any check, so a port in use stops nothing. Its
    // environment has no PATH: the daemons get the default one.
    int held = Socket::listenInet("", site.scheddPort, SOCK_STREAM);
    ASSERT_GE(held, 0);
    Master caller(site, {"-r"}, static_cast<uid_t>(-1), static_cast<gid_t>(-1), {}, false);
    EXPECT_EQ(caller.exitCode(), 128 + SIGKILL);
    ASSERT_TRUE(allStarted(site));
    EXPECT_EQ(countOf(site.out(), "Tarvex not started."), 0);
    EXPECT_EQ(countOf(site.events(), "env PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"), 3);
    close(held);
    const int master = startsOf(site)[0].ppid;
    // A reconfiguration leaves alone whoever adopted the master (this test).
    ASSERT_EQ(kill(master, SIGHUP), 0);
    for (const char *name : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        EXPECT_TRUE(waitFor(site.events(), std::string(name) + " " +
                                               std::to_string(lastPid(site, name)) + " SIGHUP"));
    ASSERT_EQ(kill(master, SIGTERM), 0);
    EXPECT_EQ(waitForOrphan(master), 0);
}

TEST(MasterProcess, StartFailuresEndTheMasterWithStatusOneAndSayWhy) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string config;  // replaces lines of the base configuration
        std::string said;    // in the output or the log
    };
    const std::string usage = "Usage: Tarv_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]";
    const std::vector<Case> cases = {
        {"an unknown option", {"-f", "-x"}, "", usage},
        {"a word without '-'", {"-f", "word"}, "", usage},
        {"-C as the last word, -fast counting as -f", {"-fast", "-C"}, "", usage},
        {"seven words", {"-f", "-n", "-t", "-d", "-q", "-r"}, "", usage},
        {"no administrator account", {"-f"}, "TARV_ADMIN = tarv_nosuchuser\n",
         "7613-712 Tarvex daemons cannot be run while TarvUserid \"tarv_nosuchuser\""},
        {"no TARV_ADMIN", {"-f"}, "TARV_ADMIN = \n", "TARV_ADMIN not specified in config file"},
        {"no MASTER_LOG", {"-f"}, "MASTER_LOG = \n", "MASTER_LOG not specified in config file."},
        {"DCE security", {"-f"}, "SECURITY_MECHANISM = DCE\n",
         "7613-047 Version 1.0.0 of Tarvex for Linux does not support DCE security."},
        {"MASTER not executable", {"-f"}, "MASTER = @/notexec\n", "@/notexec: cannot execute"},
        {"a daemon program not executable", {"-f"}, "SCHEDD = @/notexec\n",
         "Tarv_schedd=@/notexec: cannot execute."},
        {"a daemon program whose exec fails", {"-f"}, "SCHEDD = @/badinterpreter\n",
         "Cannot spawn new Tarv_schedd Process"},
        {"a daemon without a log", {"-f"}, "STARTER_LOG = \n",
         "Tarv_starter log not specified in config file."},
        {"the ports in use", {"-f"}, "", "Tarv_negotiator, port "},
        {"START_DAEMONS false", {"-f"}, "START_DAEMONS = false\n",
         "START_DAEMONS flag was set to False.  Exiting."},
        {"COMM refused", {"-f"}, "COMM = @/closed\n",
         "Access is not permitted for all users to the communication directory @/closed"},
        {"differing version files", {"-f"}, "",
         "different versions of the scheduler and resource manager"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        auto here = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, site.dir);
            return text;
        };
        site.write("notexec", "#!/bin/sh\n");
        site.write("badinterpreter", "#!/nonexistent/interpreter\n");
        chmod((site.dir + "/badinterpreter").c_str(), 0755);
        mkdir((site.dir + "/closed").c_str(), 0700);
        site.configure(here(c.config));
        int held = -1;
        if (std::string(c.what) == "the ports in use")
            held = Socket::listenInet("", site.negotiatorPort, SOCK_STREAM);
        if (std::string(c.what) == "differing version files") {
            site.write("scheduler.vrmf", "1.2.0.0\n");
            site.write("resmgr.vrmf", "1.3.0.0\n");
        }
        Master master(site, c.args);
        EXPECT_EQ(master.exitCode(), 1);
        EXPECT_TRUE(saidSomewhere(site, here(c.said)))
            << "out:\n" << [&] { std::string t; for (auto &l : linesOf(site.out())) t += l + "\n"; return t; }();
        if (std::string(c.what) == "a daemon program whose exec fails") {
            // Validated, so the other daemons may have started: all stopped.
            for (const Start &s : startsOf(site))
                EXPECT_EQ(countOf(site.events(), s.name + " " + std::to_string(s.pid) + " SIGTERM"), 1)
                    << s.name;
        } else {
            EXPECT_TRUE(startsOf(site).empty()) << "nothing starts";
        }
        if (std::string(c.what) == "COMM refused") {
            EXPECT_GE(countOf(site.mail(), "The \"COMM\" keyword in the configuration file must be changed"), 1);
        }
        if (held >= 0) close(held);
    }
}

TEST(MasterProcess, VersionCheckAndEnvironmentOptionsEndTheMasterAtOnce) {
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string config;  // @ is the site's directory
        std::vector<std::string> env;
        int status;
        std::string said;
        int times = 1;
    };
    const std::vector<Case> cases = {
        {"-v", {"-v"}, "", {}, 0, "Tarv_master      1.0.0  0"},
        {"-c on a readable configuration", {"-f", "-c"}, "", {}, 0, ""},
        {"-V: the daemons' programs print theirs", {"-f", "-V"}, "BIN = @\n", {}, 0,
         "daemon_standin standin", 4},
        {"-V without BIN", {"-f", "-V"}, "BIN = \n", {}, 1,
         "BIN not specified in config file; version option cannot complete."},
        {"-E without its directory", {"-f", "-E"}, "RESOURCE_MGR_COMMANDS = @/nothere\n", {}, 1,
         "@/nothere does not exist; version option cannot complete."},
        {"-E", {"-f", "-E"}, "RESOURCE_MGR_COMMANDS = @\n", {}, 0, "ResourceManager", 0},
        {"MALLOCTYPE set", {"-f"}, "", {"MALLOCTYPE=debug"}, 1,
         "Tarvex daemons cannot be run with environment variable MALLOCTYPE set."},
        {"MALLOCTYPE as ZQ_MALLOCTYPE allows", {"-f", "-n"}, "RESTARTS_PER_HOUR = 0\n",
         {"MALLOCTYPE=debug", "ZQ_MALLOCTYPE=debug"}, -1, "RestartTimer interval = 32767 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        auto here = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, site.dir);
            return text;
        };
        site.configure(here(c.config));
        Master master(site, c.args, static_cast<uid_t>(-1), static_cast<gid_t>(-1), c.env);
        if (c.status < 0) {
            // It runs: what it said is in its log.
            EXPECT_TRUE(waitFor(site.log(), c.said));
            // Its signals are handled once it would have started the daemons.
            EXPECT_TRUE(waitFor(site.log(), "NOT Starting", 3));
            master.signal(SIGTERM);
            EXPECT_EQ(master.exitCode(), 0);
            continue;
        }
        EXPECT_EQ(master.exitCode(), c.status);
        if (!c.said.empty()) {
            EXPECT_EQ(countOf(site.out(), here(c.said)) >= 1, c.times > 0);
        }
        if (c.times > 1) {
            EXPECT_GE(countOf(site.out(), c.said), c.times);
        }
        EXPECT_TRUE(startsOf(site).empty());
    }
}

// Tarv_master run as a set-user-id root program would be: real uid uid,
// effective uid root; its output in the site's "out". The exit status, 128
// + the signal for a signalled end.
int runSetUidLike(const Site &site, const std::vector<std::string> &args, uid_t uid,
                  const std::vector<std::string> &extraEnv) {
    std::vector<std::string> strings{"Tarv_master"};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (const string &e : site.env()) env.push_back(e.c_str());
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int fd = open(site.out().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || setresuid(uid, 0, 0) != 0) _exit(120);
        execve(TARV_MASTER, argv.data(), envp.data());
        _exit(121);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A catalog of the caller's: texts that print the stack's words and write
// through one, and one that takes the built-in arguments.
TEST(MasterProcess, CatalogTextsThatTakeOtherArgumentsNeverBecomeTheVersionFormats) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string builtIn = "Tarv_master      1.0.0  ";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string config;  // @ is the site's directory
        bool setUidLike;
        std::string catalog;  // gencat source
        std::string said;
    };
    const std::string hostile =
        "$set 1\n1 %p %p %p %p %p %p %p %p %n\\n\n$set 21\n3 %p %p %p %n%s\\n\n";
    const std::vector<Case> cases = {
        {"-v set-user-id: the caller's catalog is not read", {"-v"}, "", true,
         "$set 1\n1 caller %1$s %2$s %3$s %4$s %5$s %6$d\\n\n", builtIn},
        {"-v set-user-id: nor a hostile one", {"-v"}, "", true, hostile, builtIn},
        {"-v as root: a text of other arguments is refused", {"-v"}, "", false, hostile, builtIn},
        {"-v as root: a text of the same arguments is used", {"-v"}, "", false,
         "$set 1\n1 catalog %1$s %2$s %3$s %4$s %5$s %6$d\\n\n", "catalog Tarv_master 1.0.0"},
        {"-V as root: the host line's hostile text is refused", {"-f", "-V"}, "BIN = @\n", false,
         hostile, "daemon_standin standin"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        auto here = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, site.dir);
            return text;
        };
        site.configure(here(c.config));
        chmod(site.dir.c_str(), 0777);
        site.write("caller.msg", c.catalog);
        const std::string catalog = site.dir + "/caller.cat";
        ASSERT_EQ(system(("gencat '" + catalog + "' '" + site.dir + "/caller.msg'").c_str()), 0);
        const std::vector<std::string> env{"TARV_CATALOG=" + catalog};
        int status;
        if (c.setUidLike) {
            status = runSetUidLike(site, c.args, pw->pw_uid, env);
        } else {
            Master master(site, c.args, static_cast<uid_t>(-1), static_cast<gid_t>(-1), env);
            status = master.exitCode();
        }
        EXPECT_EQ(status, 0);
        EXPECT_GE(countOf(site.out(), c.said), 1);
        EXPECT_EQ(countOf(site.out(), "0x"), 0) << "no address printed";
        EXPECT_EQ(countOf(site.out(), "caller "), 0);
    }
}

TEST(MasterProcess, ACallerNeitherRootNorTheAdministratorIsRefused) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    Site site;
    chmod(site.dir.c_str(), 0777);
    Master master(site, {"-f"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(master.exitCode(), 1);
    EXPECT_GE(countOf(site.out(), "The Tarv_master binary must be owned by root"), 1);
    EXPECT_TRUE(startsOf(site).empty());
}

TEST(MasterProcess, RestartsPerHourGivesTheRestartTimerItsInterval) {
    const struct {
        const char *restarts;
        const char *interval;
        bool reduced;
    } cases[] = {{"500", "30000", true}, {"0", "32767", false}, {"7", "514285", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.restarts);
        Site site;
        site.configure(std::string("RESTARTS_PER_HOUR = ") + c.restarts + "\n");
        Master master(site, {"-f", "-n"});
        EXPECT_TRUE(waitFor(site.log(), std::string("RestartTimer interval = ") + c.interval + " ms"));
        // Its signals are handled once it would have started the daemons.
        ASSERT_TRUE(waitFor(site.log(), "NOT Starting", 3));
        EXPECT_EQ(countOf(site.log(), "Reduced RESTARTS_PER_HOUR to 120"), c.reduced ? 1 : 0);
        master.signal(SIGTERM);
        EXPECT_EQ(master.exitCode(), 0);
    }
}

TEST(MasterProcess, QuickDeathsAreRestartedUntilTheBudgetIsExceeded) {
    const struct {
        int restarts;
        bool obituaries;
        int mails;  // obituary and HELP
        const char *mode;
        const char *death;
    } cases[] = {{2, true, 2, "exit 3", "exited with status 3, attempting to restart."},
                 {0, false, 1, "exit 3", "exited with status 3, attempting to restart."},
                 {1, true, 2, "crash", "died due to signal 11, attempting to restart"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.restarts) + " " + c.mode);
        Site site;
        site.configure("RESTARTS_PER_HOUR = " + std::to_string(c.restarts) +
                       "\nPUBLISH_OBITUARIES = " + (c.obituaries ? "true" : "false") + "\n");
        site.mode("Tarv_schedd", c.mode);
        Master master(site, {"-f"});
        EXPECT_EQ(master.exitCode(), 1);
        const size_t starts = static_cast<size_t>(c.restarts) + 1;
        EXPECT_EQ(startsOf(site, "Tarv_schedd").size(), starts) << "n restarts, then the budget is spent";
        EXPECT_EQ(countOf(site.log(), c.death), static_cast<int>(starts));
        EXPECT_EQ(countOf(site.log(), "Tarv_schedd daemon exceeded Restarts_Per_Hour"), 1);
        EXPECT_EQ(countOf(site.mail(), "HELP!"), 1);
        EXPECT_EQ(countOf(site.mail(), "has exceeded " + std::to_string(c.restarts) +
                                           " restarts/hour for [Tarv_schedd]"),
                  1);
        EXPECT_EQ(countOf(site.mail(), "Subject: Tarvex Problem"), c.mails);
        // The others, when their threads had started them, are stopped.
        for (const Start &s : startsOf(site)) {
            if (s.name == "Tarv_schedd") continue;
            EXPECT_EQ(countOf(site.events(), s.name + " " + std::to_string(s.pid) + " SIGTERM"), 1)
                << s.name;
        }
        EXPECT_EQ(countOf(site.dir + "/errors", "The Tarv_schedd (process "), static_cast<int>(starts));
        EXPECT_GE(countOf(site.log(), "Shutdown completed, exit status 1"), 1);
        struct stat st {};
        EXPECT_EQ(stat((site.log() + ".buffer").c_str(), &st), 0) << "a failure leaves the log buffer";
    }
}

TEST(MasterProcess, OnlyTheFirstDeathIsMailedAndASigkillNever) {
    Site site;
    Master master(site, {"-f"});
    ASSERT_TRUE(allStarted(site));

    // The first death: an obituary with the tail of the daemon's log.
    const int first = lastPid(site, "Tarv_schedd");
    ASSERT_EQ(kill(first, SIGUSR1), 0);
    ASSERT_TRUE(waitFor(site.events(), "start Tarv_schedd", 2));
    ASSERT_TRUE(waitFor(site.mail(), "exited with status 3."));
    EXPECT_EQ(countOf(site.mail(), "Tarv_schedd " + std::to_string(first) + " last words"), 1);
    // A second death before the restart timer lowers the count: no mail.
    ASSERT_EQ(kill(lastPid(site, "Tarv_schedd"), SIGUSR1), 0);
    ASSERT_TRUE(waitFor(site.events(), "start Tarv_schedd", 3));
    // SIGKILL: restarted without an obituary, though its count was 0.
    const int startd = lastPid(site, "Tarv_startd");
    ASSERT_EQ(kill(startd, SIGKILL), 0);
    ASSERT_TRUE(waitFor(site.events(), "start Tarv_startd", 2));
    EXPECT_NE(lastPid(site, "Tarv_startd"), startd);
    EXPECT_TRUE(waitFor(site.log(), "died due to signal 9, attempting to restart"));

    master.signal(SIGTERM);
    EXPECT_EQ(master.exitCode(), 0);
    struct stat st {};
    EXPECT_NE(stat((site.log() + ".buffer").c_str(), &st), 0) << "status 0 leaves no log buffer";
    EXPECT_EQ(countOf(site.mail(), "Subject: Tarvex Problem"), 1);
    EXPECT_EQ(countOf(site.mail(), "Tarv_startd"), 0);
}

TEST(MasterProcess, SigtermThenSigquitShutsDownOnceInSlotOrder) {
    Site site;
    // The job-queue daemon ignores SIGTERM: the shutdown waits for it while
    // SIGQUIT arrives, then kills it.
    site.mode("Tarv_schedd", "ignore-term");
    Master master(site, {"-f"});
    ASSERT_TRUE(allStarted(site));
    master.signal(SIGTERM);
    ASSERT_TRUE(waitFor(site.events(), "SIGTERM ignored"));
    master.signal(SIGQUIT);
    ASSERT_TRUE(waitFor(site.log(), "Received SIGQUIT, shutting down master..."));
    EXPECT_EQ(master.exitCode(), 0);
    std::vector<std::string> log = linesOf(site.log());
    const int schedd = indexOf(log, "Sending SIGTERM to Tarv_schedd");
    const int startd = indexOf(log, "Sending SIGTERM to Tarv_startd");
    const int resmgr = indexOf(log, "Sending SIGTERM to Tarv_resource_mgr");
    EXPECT_GE(schedd, 0);
    EXPECT_LT(schedd, startd);
    EXPECT_LT(startd, resmgr);
    EXPECT_EQ(countOf(site.log(), "Sending SIGTERM to"), 3) << "one shutdown";
    EXPECT_EQ(countOf(site.log(), "Shutdown completed, exit status 0"), 1);
    EXPECT_GE(countOf(site.log(), "has not ended 10 seconds after SIGTERM; sending SIGKILL"), 1);
    for (const Start &s : startsOf(site)) EXPECT_FALSE(running(s.pid)) << s.name;
}

TEST(MasterProcess, SighupReachesEachDaemonAndStopsOneNoLongerWantedAndSigintRestartsAll) {
    Site site;
    Master master(site, {"-f"});
    ASSERT_TRUE(allStarted(site));
    const int startd = lastPid(site, "Tarv_startd");

    site.configure("STARTD_RUNS_HERE = false\n");
    master.signal(SIGHUP);
    ASSERT_TRUE(waitFor(site.events(), "Tarv_startd " + std::to_string(startd) + " SIGTERM"));
    for (const char *name : {"Tarv_schedd", "Tarv_resource_mgr"})
        EXPECT_TRUE(waitFor(site.events(), std::string(name) + " " +
                                               std::to_string(lastPid(site, name)) + " SIGHUP"))
            << name;
    EXPECT_EQ(countOf(site.mail(), "Subject:"), 0) << "a stop asked for is no death";

    const int schedd = lastPid(site, "Tarv_schedd"), resmgr = lastPid(site, "Tarv_resource_mgr");
    master.signal(SIGINT);
    ASSERT_TRUE(waitFor(site.events(), "start Tarv_schedd", 2));
    ASSERT_TRUE(waitFor(site.events(), "start Tarv_resource_mgr", 2));
    EXPECT_NE(lastPid(site, "Tarv_schedd"), schedd);
    EXPECT_NE(lastPid(site, "Tarv_resource_mgr"), resmgr);
    EXPECT_EQ(startsOf(site, "Tarv_startd").size(), 1u) << "no longer wanted";
    EXPECT_FALSE(running(schedd));

    master.signal(SIGTERM);
    EXPECT_EQ(master.exitCode(), 0);
    EXPECT_EQ(countOf(site.mail(), "Subject:"), 0);
}

TEST(MasterProcess, ASigintWhileTheDaemonsAreRestartedIsIgnored) {
    Site site;
    // The job-queue daemon ignores SIGTERM: the restart waits for it.
    site.mode("Tarv_schedd", "ignore-term");
    Master master(site, {"-f"});
    ASSERT_TRUE(allStarted(site));
    master.signal(SIGINT);
    ASSERT_TRUE(waitFor(site.events(), "SIGTERM ignored"));
    site.mode("Tarv_schedd", "run");
    master.signal(SIGINT);
    ASSERT_TRUE(waitFor(site.log(), "Received SIGINT while the daemons are being restarted; ignored."));
    ASSERT_TRUE(allStarted(site, 2));
    EXPECT_EQ(countOf(site.log(), "Received SIGINT. Killing and restarting all daemons..."), 1);
    EXPECT_EQ(startsOf(site, "Tarv_schedd").size(), 2u) << "one restart";
    master.signal(SIGTERM);
    EXPECT_EQ(master.exitCode(), 0);
}

TEST(MasterProcess, GarbageCutOffRecordsAndUnbuiltTransactionsAreRefusedWithoutAHang) {
    Site site;
    Master master(site, {"-f"});
    ASSERT_TRUE(allStarted(site));
    // Garbage, then a header cut short, on the stream port.
    for (const std::string &bytes : {std::string("\x80\x00\x00\x08garbage!", 12), std::string("\x00\x00", 2)}) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(site.masterPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
    }
    // Garbage on the datagram port.
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(site.dgramPort));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fd, "ZQ_HB\nxx", 8, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 8);
        close(fd);
    }
    // Transactions whose work is not built: each fails with its name.
    for (int number : {94, 102}) {
        auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.masterPort);
        ASSERT_TRUE(c);
        ASSERT_TRUE(standin::sendRequest(*c, 12, 9, number));
    }
    EXPECT_TRUE(waitFor(site.log(), "CkptOrder (94) from"));
    EXPECT_TRUE(waitFor(site.log(), "HierarchicalFailure (102) from"));
    // Still serving: a later request is answered the same way.
    {
        auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.masterPort);
        ASSERT_TRUE(c);
        ASSERT_TRUE(standin::sendRequest(*c, 12, 9, 103));
    }
    EXPECT_TRUE(waitFor(site.log(), "HierarchicalMessage (103) from"));
    // A client stalled inside its header does not hold up the shutdown.
    int stalled = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(site.masterPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(stalled, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::write(stalled, "\x80\x00", 2), 2);
    master.signal(SIGTERM);
    EXPECT_EQ(master.exitCode(), 0);
    close(stalled);
}
}  // namespace
