// zqrctl as a real process against a real master on this machine, whose
// daemons are stand-ins and whose daemons' ports are listeners of this
// test recording every order: each keyword's order reaches the daemons it
// names, start brings the master up and stop ends it, and refused command
// lines and callers end with their messages and exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/net/Socket.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 30000;

// The code stays -1 when the child could not be forked or waited for, or ended by a signal, so
// such a run matches neither expected exit code, 0 or 1.
struct Outcome {
    int code = -1;
    std::string out;
};

// Owns the directory that a started master logs into and deletes it on destruction, so a test has
// to see its master end before the Site goes.
class Site {
  public:
    Site() {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/zqrctl-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // mkdtemp creates the directory with mode 0700. A zqrctl run under another uid has to get
        // through it to read its configuration.
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0777);
        // The mode given to mkdir is cut by the umask: with 022, 0777 becomes 0755. The chmod sets
        // the full mode whatever the umask is.
        chmod((dir + "/comm").c_str(), 0777);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = " + dir + "/Tarv_config\n");
        // The central manager is another machine, reached at the loopback address.
        write("Tarv_admin",
              "localhost: type = machine\n    alias = $(HOST)\n"
              "127.0.0.1: type = machine\n    schedd_runs_here = false\n"
              "    startd_runs_here = false\n");
        write("mail.sh", "#!/bin/sh\ncat >> '" + dir + "/mail.out'\n");
        chmod((dir + "/mail.sh").c_str(), 0755);
        const std::string standin = DAEMON_STANDIN;
        // The port members used here already hold their values, because member initialisers run
        // before the constructor body.
        const std::pair<std::string, std::string> keywords[] = {
            {"ADMIN_FILE", dir + "/Tarv_admin"},
            {"MASTER", TARV_MASTER},
            {"MASTER_LOG", log()},
            {"MASTER_DEBUG", "D_GENERAL"},
            {"SCHEDD", standin},
            {"SCHEDD_LOG", dir + "/Tarv_schedd.log"},
            {"STARTD", standin},
            {"STARTD_LOG", dir + "/Tarv_startd.log"},
            {"STARTER", standin},
            {"STARTER_LOG", dir + "/Tarv_starter.log"},
            {"RESOURCE_MGR", standin},
            {"RESOURCE_MGR_LOG", dir + "/Tarv_resource_mgr.log"},
            {"RESOURCE_MGR_LIST", "localhost"},
            {"CENTRAL_MANAGER_LIST", "127.0.0.1"},
            {"TARV_ADMIN", "root"},
            {"COMM", dir + "/comm"},
            {"MAIL_PROGRAM", dir + "/mail.sh"},
            {"MACHINE_AUTHENTICATION_OFF", "true"},
            {"ERROR_LOG", dir + "/errors"},
            {"SCHEDULER_VERSION_FILE", dir + "/scheduler.vrmf"},
            {"RESOURCE_MGR_VERSION_FILE", dir + "/resmgr.vrmf"},
            {"MASTER_STREAM_PORT", std::to_string(ports_[0].port())},
            {"MASTER_DGRAM_PORT", std::to_string(ports_[1].port())},
            {"STARTD_STREAM_PORT", std::to_string(startdPort)},
            {"SCHEDD_STREAM_PORT", std::to_string(scheddPort)},
            {"NEGOTIATOR_STREAM_PORT", std::to_string(ports_[4].port())},
            {"RESOURCE_MGR_PORT", std::to_string(resmgrPort)},
        };
        // Each pair becomes one "KEYWORD = value" line. The non-administrator test searches for
        // the exact text "TARV_ADMIN = root" and its newline, so this layout must stay in step
        // with it.
        std::string text;
        for (const auto &[keyword, value] : keywords) text += keyword + " = " + value + "\n";
        write("Tarv_config", text);
    }
    ~Site() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so a
    // process started next reads the complete text.
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string log() const { return dir + "/MasterLog"; }
    std::string events() const { return dir + "/events"; }
    // Written by the listeners of the keyword test, one shared file for all three, with the
    // listener's name in front of the order's number.
    std::string orders() const { return dir + "/orders"; }

    // zqrctl with the site's configuration, as root or as uid/gid;
    // standard output and error together.
    Outcome zqrctl(const std::vector<std::string> &args, uid_t uid = 0, gid_t gid = 0) const {
        const std::string out = dir + "/zqrctl.out";
        // The arguments go to execve as they are, with no shell between, so a host name such as
        // "a;b" reaches zqrctl unchanged.
        std::vector<std::string> argv = {ZQRCTL};
        argv.insert(argv.end(), args.begin(), args.end());
        Outcome o;
        const pid_t child = fork();
        if (child == 0) {
            // Opened before the uid changes, because an ordinary user could not create a file in
            // the 0755 directory. Truncating keeps the output of an earlier run out of this one.
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Code 126 marks a failed preparation, 127 a failed execve.
            if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(126);
            std::vector<char *> a;
            for (const std::string &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            // These strings are named so that they outlive the env array, which holds only
            // pointers into them.
            const std::string config = "TARV_CONFIG=" + dir + "/Tarv.cfg";
            const std::string dump = "TARV_LOG_DUMP_DIR=" + dir;
            const std::string events = "TARV_DAEMON_STANDIN_EVENTS=" + this->events();
            const std::string standinDir = "TARV_DAEMON_STANDIN_DIR=" + dir;
            char *env[] = {const_cast<char *>(config.c_str()), const_cast<char *>(dump.c_str()),
                           const_cast<char *>(events.c_str()),
                           const_cast<char *>(standinDir.c_str()),
                           const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
            // The program gets exactly the five variables above and nothing from the test's own
            // environment. execve returns only on failure, and _exit then leaves without running
            // the exit handlers or flushing the buffers copied from the test process.
            execve(a[0], a.data(), env);
            _exit(127);
        }
        int status = 0;
        // Waits for this one pid, so a master that has become a child of the test is neither
        // waited for here nor mistaken for the command.
        if (child < 0 || waitpid(child, &status, 0) != child) return o;
        o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream in(out);
        o.out.assign(std::istreambuf_iterator<char>(in), {});
        return o;
    }

    std::string dir;

  private:
    // Has to stay declared before the port numbers below: members are initialised in declaration
    // order, and those numbers are read from these objects.
    standin::ReservedPort ports_[6];

  public:
    const int startdPort = ports_[2].port(), scheddPort = ports_[3].port(),
              resmgrPort = ports_[5].port();
};

// The master zqrctl start leaves behind becomes this process's child.
struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};
// Constructed before main runs, so the setting is in force before a test forks its first zqrctl.
const Subreaper subreaper;

// Reaps the masters that have ended; true once none is left running.
bool mastersEnded() {
    // At most 30000 / 50 = 600 polls, with a sleep only when children exist but none has ended.
    for (long waited = 0; waited < kWaitMs; waited += 50) {
        int status = 0;
        const pid_t got = waitpid(-1, &status, WNOHANG);
        // ECHILD means no child is left, running or unreaped, so any other child of the test
        // process would hold this up as well. A reaped child alone proves nothing, and the loop
        // goes on.
        if (got < 0 && errno == ECHILD) return true;
        if (got == 0) usleep(50000);
    }
    return false;
}

// Waits for the three daemons in turn and gives up at the first that does not appear. The
// negotiator is not among them, since the configuration puts the central manager on another
// machine.
bool daemonsStarted(const Site &site) {
    for (const char *name : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        if (!waitFor(site.events(), std::string("start ") + name)) return false;
    return true;
}

// The line expected when no -h is given, which names the local host. Operands do not show in it:
// "drain jobmgr" is reported as plain "drain".
std::string sentLine(const std::string &keyword) {
    return "zqrctl: Sent " + keyword + " command to host " +
           std::string(Socket::localHostName().c_str()) + "\n";
}

class ControlSite : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
        Outcome started = site.zqrctl({"start"});
        ASSERT_EQ(started.code, 0) << started.out;
        // The master's own start-up lines follow.
        EXPECT_EQ(started.out.rfind("zqrctl: Attempting to start Tarvex on host " +
                                        std::string(Socket::localHostName().c_str()) + "\n",
                                    0),
                  0u)
            << started.out;
        ASSERT_TRUE(daemonsStarted(site));
    }
    void TearDown() override {
        if (IsSkipped()) return;
        Outcome stopped = site.zqrctl({"stop"});
        EXPECT_EQ(stopped.code, 0) << stopped.out;
        EXPECT_EQ(stopped.out, sentLine("stop"));
        // Has to come before the Site is destroyed, and before the count below, so that the log is
        // complete when it is read.
        EXPECT_TRUE(mastersEnded());
        EXPECT_EQ(countOf(site.log(), "Got SHUTDOWN command from \"root\" with uid = 0"), 1);
    }
    Site site;
};

TEST_F(ControlSite, EachKeywordReachesTheDaemonsItNames) {
    // The listeners take the ports that the configuration gives to the real daemons, so an order
    // the master passes on ends up in the orders file.
    standin::BackgroundListener startd("127.0.0.1", {"startd", site.startdPort, {}}, site.orders()),
        schedd("127.0.0.1", {"schedd", site.scheddPort, {}}, site.orders()),
        resmgr("127.0.0.1", {"resmgr", site.resmgrPort, {}}, site.orders());
    ASSERT_TRUE(startd.listening() && schedd.listening() && resmgr.listening());
    // The counts are running totals over one orders file, so the rows depend on their sequence:
    // "drain" makes "startd 45" appear once and "drain startd" twice, while "drain jobmgr" counts
    // under "schedd 45". Adding class names turns 45 into 85.
    struct Case {
        std::vector<std::string> args;
        const char *order;
        int times;  // the order's count after this case
    } cases[] = {
        {{"drain"}, "startd 45", 1},
        {{"drain", "startd"}, "startd 45", 2},
        {{"drain", "jobmgr"}, "schedd 45", 1},
        {{"drain", "startd", "small", "large"}, "startd 85", 1},
        {{"resume"}, "startd 46", 1},
        {{"resume", "jobmgr"}, "schedd 46", 1},
        {{"resume", "startd", "small"}, "startd 86", 1},
        {{"capture", "event1"}, "startd 61", 1},
        {{"dumplogs"}, "schedd 170", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
        Outcome run = site.zqrctl(c.args);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, sentLine(c.args[0]));
        EXPECT_TRUE(waitFor(site.orders(), c.order, c.times));
    }
    // This machine by another of its names: still its master's socket.
    Outcome named = site.zqrctl({"-h", "localhost", "drain"});
    EXPECT_EQ(named.code, 0);
    EXPECT_EQ(named.out, "zqrctl: Sent drain command to host localhost\n");
    // The third "startd 45", after the two from the table; the quiet run below makes the fourth,
    // which shows that -q drops the message and not the order.
    EXPECT_TRUE(waitFor(site.orders(), "startd 45", 3));

    Outcome quiet = site.zqrctl({"-q", "drain"});
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.out, "") << "-q prints no Sent line";
    EXPECT_TRUE(waitFor(site.orders(), "startd 45", 4));
}

TEST_F(ControlSite, ANonAdministratorMayStartButNotStop) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    // The result lives in storage owned by the C library that another getpwnam call may overwrite,
    // and it is still used for the second run below.
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    Outcome stop = site.zqrctl({"stop"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(stop.code, 1);
    EXPECT_EQ(stop.out, "zqrctl: 7613-025 Only the Tarvex administrator is permitted to issue "
                        "this command.\n");
    EXPECT_EQ(countOf(site.log(), "Got SHUTDOWN command"), 0);

    // The command's check is a courtesy: with the user added to the file
    // after the master read it, the command sends, and the master, which
    // decides on the user the socket proved, refuses.
    std::ifstream in(site.dir + "/Tarv_config");
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string admins = "TARV_ADMIN = root\n";
    // Needs the line to be present: if find returned npos, replace would throw.
    config.replace(config.find(admins), admins.size(), "TARV_ADMIN = root " + users.first + "\n");
    site.write("Tarv_config", config);
    Outcome refused = site.zqrctl({"drain"}, pw->pw_uid, pw->pw_gid);
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "zqrctl: 7613-025 Only the Tarvex administrator is permitted to issue "
                           "this command.\n");
    EXPECT_TRUE(waitFor(site.log(), "Only the Tarvex administrator is permitted to issue control commands."));
    // Checked after the refusal has shown up in the log, so a count of zero means refused and not
    // merely late.
    EXPECT_EQ(countOf(site.log(), "Got DRAIN command"), 0);
}

// An unknown host is skipped by start with exit code 0, but is an error with exit code 1 for
// drain, which has to send something.
TEST_F(ControlSite, HostsOutsideTheConfigurationAreNeitherStartedNorReached) {
    Outcome start = site.zqrctl({"-h", "nosuchhost.invalid", "start"});
    EXPECT_EQ(start.code, 0);
    EXPECT_EQ(start.out, "zqrctl: Host name nosuchhost.invalid not in machine list.\n"
                         "zqrctl: Not starting Tarvex on nosuchhost.invalid.\n");
    Outcome shell = site.zqrctl({"-h", "a;b", "start"});
    EXPECT_EQ(shell.out, "zqrctl: Host name a;b not in machine list.\n"
                         "zqrctl: Not starting Tarvex on a;b.\n");
    Outcome drain = site.zqrctl({"-h", "nosuchhost.invalid", "drain"});
    EXPECT_EQ(drain.code, 1);
    EXPECT_EQ(drain.out, "zqrctl: 7613-183 Error occurred sending drain command to nosuchhost.invalid\n");
}

TEST_F(ControlSite, VersionAndCkconfigRunTheMastersOwnModes) {
    Outcome version = site.zqrctl({"version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_NE(version.out.find("Tarv_master      1.0.0"), std::string::npos) << version.out;
    Outcome check = site.zqrctl({"-g", "ckconfig"});
    EXPECT_EQ(check.code, 0);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The
    // complaint about -g does not end the run, which still exits with 0.
    EXPECT_EQ(check.out.rfind("zqrctl: 7613-040 Invalid input specified: \"ckconfig\" is not valid "
                              "for \"-g\".\n",
                              0),
              0u)
        << check.out;
}

TEST(ZqrCtlCommandLine, RefusalsAndTheirExitCodes) {
    Site site;
    const std::string usage =
        "zqrctl: Usage: zqrctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n";
    // The first argument is the option that came later on the command line: "-g -h x" blames -h
    // and "-h x -g" blames -g.
    auto conflict = [&](const char *option, const char *other) {
        return std::string("zqrctl: 7613-039 The ") + option +
               " option is not compatible with any of the following options: " + other + ".\n" +
               usage;
    };
    // The help text is taken from the program itself, and the rows below require the same text
    // after their errors. Only its first two lines are fixed here, so a failed run must stop the
    // test.
    Outcome help = site.zqrctl({"-H"});
    ASSERT_EQ(help.code, 0);
    const std::string extended = help.out;
    EXPECT_EQ(extended.rfind(usage + "\t-H means \"display usage\"\n", 0), 0u) << extended;
    // Exit codes differ between similar mistakes: the unknown -x and a bare -h give the short
    // usage and 0, while -a gives the extended text and 1. With -q before it, -a keeps its code
    // but prints nothing.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"-g", "-h", "x", "stop"}, 1, conflict("-h", "-g")},
        {{"-h", "x", "-g", "stop"}, 1, conflict("-g", "-h")},
        {{"-x", "stop"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"-a", "stop"}, 1, extended},
        {{"-q", "-a", "stop"}, 1, ""},
        {{}, 1, extended},
        {{"stop", "-g"}, 1, extended},
        {{"capture"}, 1,
         "zqrctl: 7613-185 No event name specified for capture. Command was not sent.\n" + extended},
        {{"bogus"}, 1, "zqrctl: 7613-182 The keyword bogus is not valid.\n" + extended},
        {{"stop", "now"}, 1, "zqrctl: 7613-182 The keyword stop is not valid.\n" + extended},
        {{"drain", "x"}, 1, "zqrctl: 7613-182 The keyword drain is not valid.\n" + extended},
        {{"st\xc3\xa4rt"}, 1,
         "zqrctl: 7613-297 The arguments of this command contain characters not in the ASCII "
         "character set. Exiting.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "none" : c.args[0] + " " + std::to_string(c.args.size()));
        Outcome run = site.zqrctl(c.args);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out, c.out);
    }
    // With -v in front, the pair -g and -h that the table shows refused still ends in the version
    // line and 0.
    Outcome version = site.zqrctl({"-v", "-g", "-h", "x"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("zqrctl           1.0.0  0  ", 0), 0u) << version.out;
}

// No master was started for this Site, so the send fails, and the message names the local host
// because no -h was given.
TEST(ZqrCtlCommandLine, AMasterThatIsNotRunningIsAnErrorOfItsHost) {
    Site site;
    Outcome run = site.zqrctl({"reconfig"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "zqrctl: 7613-183 Error occurred sending reconfig command to " +
                           std::string(Socket::localHostName().c_str()) + "\n");
}

}  // namespace
