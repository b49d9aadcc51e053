// A real master that supervises daemon stand-ins, told what to do by
// Control (71) and by its file-system monitor: the sender check on the
// user the connection proved, the answer, each order's effect on the
// daemons, and the monitor's reactions on a small file system of its own.
// Its small services too: the active job-queue daemons it learns from the
// resource manager and hands out, the configuration requests it refuses
// without a database, protocol resets and log-saving failure reports.
// The daemons' ports are served by listeners of this test, which record
// every order that arrives.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/model/Element.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Process.h"
#include "runtime/security/test/SecurityTestUsers.h"
#include "runtime/sync/Semaphore.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/MasterControlClient.h"
#include "testing/ReservedPort.h"

namespace {
constexpr long kWaitMs = 30000;

class Site {
  public:
    explicit Site(const std::string &extra = "") {
        char pattern[] = "/tmp/master-control-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        chmod(dir.c_str(), 0755);
        mkdir((dir + "/comm").c_str(), 0777);
        chmod((dir + "/comm").c_str(), 0777);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = " + dir + "/Tarv_config\n");
        write("Tarv_admin",
              "localhost: type = machine\n    alias = $(HOST)\n"
              "127.0.0.1: type = machine\n    schedd_runs_here = false\n"
              "    startd_runs_here = false\n");
        write("mail.sh", "#!/bin/sh\ncat >> '" + dir + "/mail.out'\n");
        chmod((dir + "/mail.sh").c_str(), 0755);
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
            // The central manager is another machine, reached at the loopback address.
            {"CENTRAL_MANAGER_LIST", "127.0.0.1"},
            {"TARV_ADMIN", "root"},
            {"COMM", dir + "/comm"},
            {"MAIL_PROGRAM", dir + "/mail.sh"},
            {"MACHINE_AUTHENTICATION_OFF", "true"},
            {"ERROR_LOG", dir + "/errors"},
            {"SCHEDULER_VERSION_FILE", dir + "/scheduler.vrmf"},
            {"RESOURCE_MGR_VERSION_FILE", dir + "/resmgr.vrmf"},
            {"MASTER_STREAM_PORT", std::to_string(masterPort)},
            {"MASTER_DGRAM_PORT", std::to_string(ports_[1].port())},
            {"STARTD_STREAM_PORT", std::to_string(startdPort)},
            {"SCHEDD_STREAM_PORT", std::to_string(scheddPort)},
            {"NEGOTIATOR_STREAM_PORT", std::to_string(negotiatorPort)},
            {"RESOURCE_MGR_PORT", std::to_string(resmgrPort)},
        };
        std::string text;
        for (const auto &[keyword, value] : base)
            if (extra.find(keyword + " =") == std::string::npos)
                text += keyword + " = " + value + "\n";
        write("Tarv_config", text + extra);
    }
    ~Site() {
        // A daemon stand-in that outlived its master (one the test's own
        // orders left running) goes with the site.
        (void)system(("pkill -KILL -f '" + dir + "/' 2>/dev/null").c_str());
        EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
    void write(const std::string &name, const std::string &text) const {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string log() const { return dir + "/MasterLog"; }
    std::string events() const { return dir + "/events"; }
    std::string orders() const { return dir + "/orders"; }
    std::string socket() const { return dir + "/comm/.master_sun"; }
    std::vector<string> env() const {
        return {("TARV_CONFIG=" + dir + "/Tarv.cfg").c_str(), ("TARV_LOG_DUMP_DIR=" + dir).c_str(),
                ("TARV_DAEMON_STANDIN_EVENTS=" + events()).c_str(),
                ("TARV_DAEMON_STANDIN_DIR=" + dir).c_str(), "PATH=/usr/bin:/bin"};
    }

    std::string dir;

  private:
    standin::ReservedPort ports_[6];

  public:
    const int masterPort = ports_[0].port(), startdPort = ports_[2].port(),
              scheddPort = ports_[3].port(), negotiatorPort = ports_[4].port(),
              resmgrPort = ports_[5].port();
};

class Master {
  public:
    explicit Master(const Site &site) {
        int fd = open((site.dir + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        process_.setStdFds(-1, fd, fd);
        EXPECT_GT(process_.spawnve(&exited_, TARV_MASTER, {"Tarv_master", "-f"}, site.env()), 0);
        close(fd);
    }
    ~Master() {
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
    }
    int signal(int sig) { return process_.kill(sig); }
    bool running() { return !exited_.posted(); }
    int exitCode() {
        int status = 0;
        if (!exited_.timedWait(kWaitMs, &status)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    Process process_;
    Event exited_;
};

// The daemons' ports, each recording "<daemon> <number>" in the orders file.
struct DaemonPorts {
    explicit DaemonPorts(const Site &site, const standin::Answer &resmgrAnswer = {})
        : startd("127.0.0.1", {"startd", site.startdPort, {}}, site.orders()),
          schedd("127.0.0.1", {"schedd", site.scheddPort, {}}, site.orders()),
          cm("127.0.0.1", {"cm", site.negotiatorPort, {}}, site.orders()),
          resmgr("127.0.0.1", {"resmgr", site.resmgrPort, resmgrAnswer}, site.orders()) {}
    bool listening() const {
        return startd.listening() && schedd.listening() && cm.listening() && resmgr.listening();
    }
    standin::BackgroundListener startd, schedd, cm, resmgr;
};

bool daemonsStarted(const Site &site) {
    for (const char *name : {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"})
        if (!waitFor(site.events(), std::string("start ") + name)) return false;
    return waitFor(site.log(), "Tarv_resource_mgr started, pid = ");
}

int exactly(const std::string &path, const std::string &line) {
    int n = 0;
    for (const std::string &l : linesOf(path)) n += l == line;
    return n;
}

// The orders that arrived, without the active job-queue daemon requests
// (14) that this master, the resource manager's holder, makes on its timer.
int ordersBesidesScheddRequests(const std::string &path) {
    int n = 0;
    for (const std::string &l : linesOf(path)) n += l != "resmgr 14";
    return n;
}

struct Subreaper {
    Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
};
const Subreaper subreaper;

TEST(MasterControl, EachOrderReachesTheDaemonsItNamesAndUnknownCodesNone) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    // Once the master's start-up check found the daemons' ports free.
    DaemonPorts ports(site);
    ASSERT_TRUE(ports.listening());
    struct Case {
        int command;
        std::vector<std::string> classes;
        const char *line;
    };
    const Case cases[] = {
        {4, {}, "Got DRAIN command from"},
        {5, {}, "Got DRAINSTARTD command from"},
        {6, {}, "Got DRAINSCHEDD command from"},
        {7, {"small", "large"}, "Got DRAINCLASS command from"},
        {7, {}, "Class list for DrainClassCommand is empty, not sending"},
        {8, {}, "Got FLUSH command from"},
        {10, {}, "Got SUSPEND command from"},
        {11, {}, "Got RESUME command from"},
        {12, {}, "Got RESUMESTARTD command from"},
        {13, {}, "Got RESUMESCHEDD command from"},
        {14, {"small"}, "Got RESUMECLASS command from"},
        {14, {""}, "Class list for ResumeClassCommand is empty, not sending"},
        {15, {"event1"}, "Got CAPTURE command from"},
        {19, {}, "Got DUMPLOGS command from"},
        {0, {}, "Got unknown command from \"root\" with uid = 0"},
        {9, {}, "Got unknown command from"},
        {16, {}, "Got unknown command from"},
        {18, {}, "Got unknown command from"},
        {20, {}, "Got unknown command from"},
    };
    std::map<std::string, int> logged;
    for (const Case &c : cases) {
        standin::ControlOrder order;
        order.command = c.command;
        order.list = c.classes;
        EXPECT_EQ(standin::controlByUnix(site.socket(), order), 0) << c.command;
        EXPECT_TRUE(waitFor(site.log(), c.line, ++logged[c.line])) << c.line;
    }
    // What each daemon receives, and nothing else.
    const std::pair<const char *, int> expected[] = {
        {"startd 45", 2}, {"schedd 45", 1}, {"startd 85", 1},  {"cm 47", 1},
        {"startd 48", 1}, {"startd 46", 2}, {"schedd 46", 1},  {"startd 86", 1},
        {"startd 61", 1}, {"schedd 170", 1}, {"startd 170", 1}, {"resmgr 170", 1}};
    int total = 0;
    for (const auto &[line, n] : expected) {
        EXPECT_TRUE(waitFor(site.orders(), line, n)) << line;
        total += n;
    }
    // A last drain behind them all: once it came, nothing else is on its way.
    standin::ControlOrder drain;
    drain.command = 6;
    EXPECT_EQ(standin::controlByUnix(site.socket(), drain), 0);
    EXPECT_TRUE(waitFor(site.orders(), "schedd 45", 2));
    for (const auto &[line, n] : expected)
        EXPECT_EQ(exactly(site.orders(), line), n + (std::string(line) == "schedd 45")) << line;
    EXPECT_EQ(ordersBesidesScheddRequests(site.orders()), total + 1);
    // The master dumped its own log buffer before passing DUMPLOGS on.
    EXPECT_EQ(access((site.log() + ".buffer").c_str(), F_OK), 0);
    master.signal(SIGTERM);
    EXPECT_EQ(master.exitCode(), 0);
}

TEST(MasterControl, OnlyAProvedAdministratorIsObeyed) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    const std::string user = users.first;
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    const char *refusal = "Only the Tarvex administrator is permitted to issue control commands.";
    standin::ControlOrder shutdown;
    shutdown.command = 1;
    // A user who is not an administrator, naming the administrator.
    EXPECT_EQ(standin::controlByUnixAs(site.socket(), shutdown, pw->pw_uid, pw->pw_gid), -1);
    EXPECT_TRUE(waitFor(site.log(), refusal, 1));
    // Root naming another user: the claim does not match what was proved.
    standin::ControlOrder claimed = shutdown;
    claimed.user = user;
    claimed.uid = static_cast<int>(pw->pw_uid);
    EXPECT_EQ(standin::controlByUnix(site.socket(), claimed), -1);
    EXPECT_TRUE(waitFor(site.log(), refusal, 2));
    // TCP without machine authentication proves nobody.
    EXPECT_EQ(standin::controlByTcp("127.0.0.1", site.masterPort, shutdown), -1);
    EXPECT_TRUE(waitFor(site.log(), refusal, 3));
    EXPECT_EQ(countOf(site.log(), "Got SHUTDOWN command"), 0);
    EXPECT_TRUE(master.running());
    // A record cut short gets no answer, and the master goes on.
    {
        int error = 0;
        auto c = Connection::openUnix(site.socket().c_str(), SOCK_STREAM, &error);
        ASSERT_TRUE(c);
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 71),
                                            210));
        int truncated = 87;
        ASSERT_TRUE(c->route(truncated) && c->endofrecord(1));
        ::shutdown(c->get_fd(), SHUT_WR);
        int answer = 0;
        c->decode();
        EXPECT_FALSE(c->skiprecord() && c->route(answer));
    }
    EXPECT_TRUE(waitFor(site.log(), "Master: Cannot receive command parameters, command not executed."));
    EXPECT_TRUE(master.running());
    // The administrator, proved by the socket.
    EXPECT_EQ(standin::controlByUnix(site.socket(), shutdown), 0);
    EXPECT_EQ(master.exitCode(), 0);
    EXPECT_EQ(countOf(site.log(), "Got SHUTDOWN command from \"root\" with uid = 0"), 1);
    EXPECT_EQ(countOf(site.log(), "Master shutting down now."), 1);
    EXPECT_EQ(countOf(site.events(), " SIGTERM"), 3) << "each daemon stopped once";
}

// Fills the file system at dir with a file of that many bytes.
bool fill(const std::string &path, long bytes) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    std::string block(65536, 'x');
    for (long done = 0; done < bytes && out; done += static_cast<long>(block.size()))
        out.write(block.data(), static_cast<std::streamsize>(std::min<long>(block.size(), bytes - done)));
    return static_cast<bool>(out.flush());
}

TEST(MasterFileSystemMonitor, EachBoundCrossedDownwardsReactsOnceAndRecoveryResumes) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    // A mount namespace of this test's own: the small file system is seen
    // by the master and nobody else.
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char pattern[] = "/tmp/master-fs-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string fs = pattern;
    ASSERT_EQ(mount("tmpfs", fs.c_str(), "tmpfs", 0, "size=8m,nr_inodes=4000"), 0);
    for (const char *d : {"log", "spool", "execute"}) mkdir((fs + "/" + d).c_str(), 0755);
    Site site("LOG = " + fs + "/log\nSPOOL = " + fs + "/spool\nEXECUTE = " + fs +
              "/execute\nFS_INTERVAL = 1\nFS_NOTIFY = 6mb,7mb\nFS_SUSPEND = 4mb,5mb\n"
              "FS_TERMINATE = 1mb,2mb\nINODE_NOTIFY = 100,200\nINODE_SUSPEND = 50,60\n"
              "INODE_TERMINATE = 10,20\n");
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    DaemonPorts ports(site);
    ASSERT_TRUE(ports.listening());
    // One monitor per kind for the three directories of one file system.
    EXPECT_EQ(countOf(site.log(), "Create filesystem object for log files"), 1);
    EXPECT_EQ(countOf(site.log(), "Found existing filesystem object for spool"), 1);
    EXPECT_EQ(countOf(site.log(), "Found existing inode object for executable files"), 1);
    EXPECT_EQ(countOf(site.log(), "has fallen below"), 0) << "8 MB free: no bound crossed";

    // Below the notify and suspend bounds, seen by the check that a new
    // configuration makes at once.
    ASSERT_TRUE(fill(fs + "/spool/big", 5 * 1024 * 1024));
    master.signal(SIGHUP);
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Tarvex suspended"));
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "File System Size Low"));
    EXPECT_TRUE(waitFor(site.orders(), "schedd 45"));
    EXPECT_TRUE(waitFor(site.orders(), "startd 45"));
    EXPECT_TRUE(waitFor(site.orders(), "schedd 111"));
    EXPECT_EQ(countOf(site.dir + "/mail.out", "Schedd is being drained"), 1);
    EXPECT_EQ(countOf(site.dir + "/mail.out", "Startd is being drained"), 1);
    EXPECT_EQ(countOf(site.dir + "/mail.out", "Tarvex logs are being stopped"), 1);

    // Freed again: the next periodic check (up to a minute later) resumes.
    ASSERT_EQ(unlink((fs + "/spool/big").c_str()), 0);
    bool resumed = false;
    for (int tries = 0; tries < 4 && !resumed; ++tries)
        resumed = waitFor(site.dir + "/mail.out", "Tarvex resumed");
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Filesystem Space recovered"));
    EXPECT_TRUE(waitFor(site.orders(), "schedd 46"));
    EXPECT_TRUE(waitFor(site.orders(), "startd 46"));
    EXPECT_EQ(countOf(site.dir + "/mail.out", "Tarvex suspended"), 1) << "one reaction per crossing";

    // Inodes used up below the terminate bound: the master shuts down.
    for (int k = 0; k < 4000; ++k) {
        int fd = open((fs + "/log/f" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY, 0600);
        if (fd < 0) break;
        close(fd);
    }
    master.signal(SIGHUP);
    EXPECT_EQ(master.exitCode(), 1);
    EXPECT_EQ(countOf(site.dir + "/mail.out", "Tarvex terminated"), 1);
    EXPECT_GE(countOf(site.dir + "/mail.out", "Tarvex is being terminated because "), 1);
    EXPECT_GE(countOf(site.dir + "/mail.out", "Available Inodes"), 1);
    umount2(fs.c_str(), MNT_DETACH);
    rmdir(fs.c_str());
}

// The command-trace and configuration lines as well.
const char *const kServiceDebug = "MASTER_DEBUG = 0x200000A0001\n";

// The first request of the master's timer for the active job-queue daemons
// is answered with a machine the master knows and one it does not; the
// request after an answer hands out the public ones (none is public here).
TEST(MasterServices, ActiveScheddsComeFromTheResourceManagerAndUnknownNamesAreDropped) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    DaemonPorts ports(site, [](ConnectionStream &c, int number) {
        if (number != 14) return standin::readToEnd(c);
        if (!standin::readToEnd(c)) return false;
        c.encode();
        for (const char *name : {"localhost", "nowhere.invalid"}) {
            ElementHolder e(Element::allocate_string(string(name)));
            if (!c.route(e.get())) return false;
        }
        ElementHolder ending(Element::allocate_int(1));
        return c.route(ending.get()) && c.endofrecord(1);
    });
    ASSERT_TRUE(ports.listening());
    EXPECT_TRUE(waitFor(site.log(), "Requesting list of active schedds from central manager."));
    EXPECT_TRUE(waitFor(site.log(), "Received 1 active schedds from central manager."));
    auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.masterPort);
    ASSERT_TRUE(c);
    ASSERT_TRUE(standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 15));
    c->decode();
    ASSERT_TRUE(c->skiprecord());
    Element *list = nullptr;
    ASSERT_TRUE(Element::route_decode(*c, list));
    ElementHolder held(list);
    std::vector<Element *> *items = nullptr;
    ASSERT_EQ(list->type(), ZQ_TYPE_ARRAY);
    ASSERT_TRUE(list->to_vector(items));
    EXPECT_TRUE(items->empty()) << "no public job-queue daemon";
    EXPECT_EQ(countOf(site.log(), "Unable to receive active schedd name"), 0);
}

// Without a database the configuration requests get -1 (13, 79) or nothing
// (224); each is logged.
TEST(MasterServices, ConfigurationRequestsWithoutADatabaseAreRefused) {
    Site site(kServiceDebug);
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    struct Case {
        int number;
        bool answered;
        const char *line;
    } cases[] = {
        {13, true, "Received ConfigStats request from machine = "},
        {79, true, "inbound raw trans action from machine "},
        {224, false, "DeregisterHostCommandIn::do_command from "},
    };
    int refusals = 0;
    for (const Case &k : cases) {
        auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.masterPort);
        ASSERT_TRUE(c);
        ASSERT_TRUE(standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_MASTER, k.number));
        ::shutdown(c->get_fd(), SHUT_WR);
        c->decode();
        int rc = 0;
        const bool got = c->skiprecord() && c->route(rc);
        EXPECT_EQ(got, k.answered) << k.number;
        if (k.answered) {
            EXPECT_EQ(rc, -1) << k.number;
            int more = 0;
            EXPECT_FALSE(c->route(more)) << k.number << ": nothing follows the -1";
        }
        EXPECT_TRUE(waitFor(site.log(), k.line)) << k.number;
        EXPECT_TRUE(waitFor(site.log(), "Tarvex is not configured to use a database", ++refusals))
            << k.number;
    }
}

// A protocol reset from a machine of the configuration reaches every
// daemon this master runs, with the machine and version it carried; from
// any other machine it changes nothing.
TEST(MasterServices, AProtocolResetReachesEachLocalDaemonOnlyFromAConfiguredMachine) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    std::mutex seenLock;
    std::vector<std::string> seen;
    standin::Answer reset = [&](ConnectionStream &c, int number) {
        if (number != 36) return standin::readToEnd(c);
        string machine;
        int version = 0;
        c.decode();
        if (!c.route(machine) || !c.route(version)) return false;
        std::lock_guard<std::mutex> guard(seenLock);
        seen.push_back(std::string(machine.c_str()) + " " + std::to_string(version));
        return standin::readToEnd(c);
    };
    standin::BackgroundListener startd("127.0.0.1", {"startd", site.startdPort, reset}, site.orders()),
        schedd("127.0.0.1", {"schedd", site.scheddPort, reset}, site.orders()),
        resmgr("127.0.0.1", {"resmgr", site.resmgrPort, reset}, site.orders());
    ASSERT_TRUE(startd.listening() && schedd.listening() && resmgr.listening());
    auto send = [&](const char *from) {
        auto c = standin::connectFrom(from, "127.0.0.1", site.masterPort);
        if (!c || !Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 36), 210))
            return false;
        string machine("127.0.0.1");
        int version = 205;
        return c->route(machine) && c->route(version) && c->endofrecord(1);
    };
    ASSERT_TRUE(send("127.0.0.2"));
    EXPECT_TRUE(waitFor(site.log(), "A protocol reset (36) from"));
    ASSERT_TRUE(send("127.0.0.1"));
    for (const char *daemon : {"startd 36", "schedd 36", "resmgr 36"})
        EXPECT_TRUE(waitFor(site.orders(), daemon)) << daemon;
    EXPECT_EQ(countOf(site.orders(), " 36"), 3) << "one reset, each local daemon once";
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(seen, std::vector<std::string>(3, "127.0.0.1 205"));
}

// Log saving failed: one mail per configuration, from configured machines
// only.
TEST(MasterServices, ALogSavingFailureIsMailedOncePerConfiguration) {
    Site site(kServiceDebug);
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    const std::string mail = site.dir + "/mail.out";
    const char *text = "7613-434 There is an error attempting to write to the SAVELOG directory.";
    auto report = [&](const char *from) {
        auto c = standin::connectFrom(from, "127.0.0.1", site.masterPort);
        return c && standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 121);
    };
    ASSERT_TRUE(report("127.0.0.2"));
    EXPECT_TRUE(waitFor(site.log(), "A log-saving failure report (121) from"));
    {
        // Two reports on one connection: each is read.
        auto c = standin::connectFrom("127.0.0.1", "127.0.0.1", site.masterPort);
        ASSERT_TRUE(c);
        for (int k = 0; k < 2; ++k)
            ASSERT_TRUE(standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_MASTER, 121));
        EXPECT_TRUE(waitFor(site.log(), "@@@ DisableSavelog", 3));
    }
    EXPECT_TRUE(waitFor(site.log(), "Saving log files is disabled", 1));
    EXPECT_TRUE(waitFor(mail, text, 1));
    master.signal(SIGHUP);
    EXPECT_TRUE(waitFor(site.log(), "Received SIGHUP"));
    EXPECT_TRUE(waitFor(site.log(), "Leaving Master::init_params", 2));
    ASSERT_TRUE(report("127.0.0.1"));
    EXPECT_TRUE(waitFor(mail, text, 2)) << "a reconfiguration re-arms the mail";
    // The line may follow the mail into the log.
    EXPECT_TRUE(waitFor(site.log(), "Saving log files is disabled", 2));
    EXPECT_EQ(countOf(site.log(), "Saving log files is disabled"), 2);
    EXPECT_EQ(countOf(mail, text), 2);
}

// RECONFIG reads the configuration again and passes SIGHUP to each daemon;
// RECYCLE stops the daemons and runs the master program anew in the same
// process, which starts them again.
TEST(MasterControl, ReconfigAndRecycleActOnTheMasterAndItsDaemons) {
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    const char *const daemons[] = {"Tarv_schedd", "Tarv_startd", "Tarv_resource_mgr"};
    standin::ControlOrder reconfig;
    reconfig.command = 3;
    EXPECT_EQ(standin::controlByUnix(site.socket(), reconfig), 0);
    EXPECT_TRUE(waitFor(site.log(), "Got RECONFIG command from \"root\" with uid = 0"));
    EXPECT_TRUE(waitFor(site.log(), "Leaving Master::init_params", 2));
    for (const char *d : daemons) EXPECT_TRUE(waitFor(site.events(), std::string(d) + " "));
    EXPECT_TRUE(waitFor(site.events(), " SIGHUP", 3)) << "each daemon told once";
    EXPECT_EQ(countOf(site.events(), " SIGTERM"), 0);

    standin::ControlOrder recycle;
    recycle.command = 2;
    EXPECT_EQ(standin::controlByUnix(site.socket(), recycle), 0);
    EXPECT_TRUE(waitFor(site.log(), "Got RECYCLE command from \"root\" with uid = 0"));
    EXPECT_TRUE(waitFor(site.events(), " SIGTERM", 3)) << "each daemon stopped";
    for (const char *d : daemons)
        EXPECT_TRUE(waitFor(site.events(), std::string("start ") + d, 2)) << d << " started again";
    // The new image forks (it runs without -f) and releases this process,
    // which waited for it.
    EXPECT_EQ(master.exitCode(), 128 + SIGKILL);
    pid_t recycled = -1;
    for (const std::string &line : linesOf(site.events())) {
        const size_t at = line.find(" ppid ");
        if (line.rfind("start Tarv_schedd", 0) == 0 && at != std::string::npos)
            recycled = static_cast<pid_t>(std::stol(line.substr(at + 6)));
    }
    ASSERT_GT(recycled, 1);
    EXPECT_EQ(countOf(site.log(), "Got RECYCLE command"), 1);
    ASSERT_EQ(kill(recycled, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(recycled, &status, 0), recycled) << "the recycled master, adopted here";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A manager announcement over the master's local socket speaks for this
// machine only from root (or the administrator): from any other local user
// it is refused and nothing is passed on.
TEST(MasterControl, ALocalAnnouncementCountsOnlyFromRootOrTheAdministrator) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    DaemonPorts ports(site);
    ASSERT_TRUE(ports.listening());
    // The announcements of managers started here (67, and 193 behind it on
    // the same connection), from a process of that user.
    auto announce = [&](uid_t uid, gid_t gid) {
        pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
            int error = 0;
            auto c = Connection::openUnix(site.socket().c_str(), SOCK_STREAM, &error);
            bool sent = static_cast<bool>(c);
            for (int number : {67, 193})
                sent = sent &&
                       Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_CM, ZQ_ROUTE_MASTER, number), 210) &&
                       c->endofrecord(1);
            _exit(sent ? 0 : 1);
        }
        int status = -1;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    };
    // An order behind each announcement on the job-queue daemon's queue:
    // once it came, whatever the announcement passed on has come.
    auto behind = [&](int command, const char *line) {
        standin::ControlOrder order;
        order.command = command;
        return standin::controlByUnix(site.socket(), order) == 0 && waitFor(site.orders(), line);
    };
    ASSERT_TRUE(announce(pw->pw_uid, pw->pw_gid));
    EXPECT_TRUE(waitFor(site.log(), "A manager announcement (67) from"));
    ASSERT_TRUE(behind(6, "schedd 45"));
    EXPECT_EQ(countOf(site.orders(), " 67") + countOf(site.orders(), " 193"), 0)
        << "the user's announcements were passed on";
    ASSERT_TRUE(announce(0, 0));
    EXPECT_TRUE(waitFor(site.orders(), "startd 67"));
    EXPECT_TRUE(waitFor(site.orders(), "schedd 67"));
    EXPECT_TRUE(waitFor(site.orders(), "startd 193")) << "the second announcement is read too";
    EXPECT_EQ(countOf(site.log(), "A manager announcement (67) from"), 1);
}

// The role transactions from a machine outside the configuration, and a
// region-manager heartbeat from one that cannot manage this machine's
// region: each is logged and changes nothing; a local daemon's time-out
// naming a manager other than the recorded one has the local daemons told
// the recorded one.
TEST(MasterRoles, RoleTransactionsFromTheWrongSenderChangeNothing) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    Site site;
    Master master(site);
    ASSERT_TRUE(daemonsStarted(site));
    DaemonPorts ports(site);
    ASSERT_TRUE(ports.listening());
    auto send = [&](const char *from, int number, const char *host) {
        auto c = standin::connectFrom(from, "127.0.0.1", site.masterPort);
        if (!c || !Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_MASTER, number), 210))
            return false;
        string name(host);
        return (!*host || c->route(name)) && c->endofrecord(1);
    };
    struct Case {
        const char *from;
        int number;
        const char *line;
    } cases[] = {
        {"127.0.0.2", 68, "A manager-role heartbeat (68) from"},
        {"127.0.0.2", 194, "A manager-role heartbeat (194) from"},
        {"127.0.0.2", 69, "A manager-role request (69) from"},
        {"127.0.0.2", 196, "A manager-role retiring notice (196) from"},
        {"127.0.0.2", 66, "A manager time-out (66) from"},
        {"127.0.0.2", 198, "A manager-role heartbeat (198) from"},
        {"127.0.0.2", 200, "A manager-role retiring notice (200) from"},
        {"127.0.0.2", 197, "A manager time-out (197) from"},
        // A machine of the configuration, but this machine has no region.
        {"127.0.0.1", 198, "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine"},
    };
    for (const Case &k : cases) {
        const bool named = k.number == 66 || k.number == 192 || k.number == 197;
        ASSERT_TRUE(send(k.from, k.number, named ? "localhost" : ""));
        EXPECT_TRUE(waitFor(site.log(), k.line)) << k.number;
    }
    EXPECT_EQ(countOf(site.log(), "Received heartbeat from machine"), 0);
    EXPECT_EQ(countOf(site.log(), "Received resd_retiring"), 0);
    EXPECT_EQ(countOf(site.log(), "Received timeout on"), 0);
    // This machine's own job-queue daemon (root on the local socket) names
    // a resource manager that is not the recorded one (localhost).
    {
        int error = 0;
        auto c = Connection::openUnix(site.socket().c_str(), SOCK_STREAM, &error);
        ASSERT_TRUE(c);
        ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_MASTER, 192), 210));
        string gone("elsewhere");
        ASSERT_TRUE(c->route(gone) && c->endofrecord(1));
    }
    EXPECT_TRUE(waitFor(site.log(), "RESD_TIMEOUT: Received timeout on resource manager \"elsewhere\""));
    EXPECT_TRUE(waitFor(site.log(),
                        "A daemon's resource manager \"elsewhere\" does not match master's \"localhost\""));
    EXPECT_TRUE(waitFor(site.orders(), "startd 193"));
    EXPECT_TRUE(waitFor(site.orders(), "schedd 193"));
}

}  // namespace
