// The job-queue daemon as a real process: started on a configuration in a
// scratch directory with free ports, talked to over loopback, with the
// manager stand-ins as its central manager (127.0.0.2) and resource
// manager (127.0.0.1).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/client/ClusterAuth.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Process.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/store/JobQueue.h"
#include "runtime/sync/Semaphore.h"
#include "schedd/LmJob.h"
#include "schedd/LmStep.h"
#include "schedd/ScheddModel.h"
#include "testing/ConnectionFlood.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"
#include "testing/SilentPeer.h"

namespace {
// The bound for a program's end and for the polling loop on the silent managers. It is a hang
// check, so a test that passes rarely waits anywhere near 20 seconds.
constexpr long kWaitMs = 20000;
// All processes share one host, so the loopback address a connection comes from is what tells the
// central manager from other peers.
constexpr const char *kCmAddress = "127.0.0.2";
// Serves both as the resource manager's address and as that of a peer that is not the central
// manager.
constexpr const char *kOtherAddress = "127.0.0.1";

// A scratch directory with the daemon's configuration.
class Site {
  public:
    // Only EXPECT checks stand here, since gtest's ASSERT macros return from the function and
    // cannot be used in a constructor. The spool starts empty, and a test that wants jobs in it
    // must store them before it starts the daemon.
    Site() {
        char pattern[] = "/tmp/schedd-process-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        mkdir((dir + "/spool").c_str(), 0700);
        mkdir((dir + "/dumps").c_str(), 0700);
        for (const standin::ReservedPort &p : ports_) EXPECT_GT(p.port(), 0);
        write("Tarv.cfg", "TarvConfig = Tarv_config\n");
        // The administration file names both loopback addresses as machines beside localhost. A
        // test that needs this host under its own name replaces the whole file.
        write("Tarv_admin",
              "localhost: type = machine\n    alias = $(HOST)\n" + std::string(kCmAddress) +
                  ": type = machine\n" + kOtherAddress + ": type = machine\n");
        // Writes the default configuration, so a test calls configure again only when it wants
        // something different.
        configure("");
    }
    // Tests declare the Site before their programs. Locals are destroyed in reverse order, so the
    // programs are gone before the directory they write to is removed.
    ~Site() { EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }

    // Debug flags: the job flow (0x100000) and the filter message (0x88).
    void configure(const std::string &extra, const std::string &spool = "",
                   const std::string &debugFlags = "0x100088") {
        // The whole file is written anew, so nothing carries over from an earlier call: a test
        // passes everything it wants in one call, each line of extra with its own newline. A
        // changed authentication member takes effect only at the next call, and the daemon must be
        // started after it.
        write("Tarv_config",
              "SPOOL = " + (spool.empty() ? dir + "/spool" : spool) + "\nSCHEDD_LOG = " + dir + "/ScheddLog\n" +
                  "ADMIN_FILE = " + dir + "/Tarv_admin\nSCHEDD_LOG_BUFFER = 200\n" +
                  "SCHEDD_DEBUG = " + debugFlags + "\n" +
                  "SCHEDD_STREAM_PORT = " + std::to_string(streamPort) + "\n" +
                  "SCHEDD_STATUS_PORT = " + std::to_string(statusPort) + "\n" +
                  "NEGOTIATOR_STREAM_PORT = " + std::to_string(negotiatorPort) + "\n" +
                  "COLLECTOR_DGRAM_PORT = " + std::to_string(collectorPort) + "\n" +
                  "RESOURCE_MGR_PORT = " + std::to_string(resmgrPort) + "\n" +
                  "CENTRAL_MANAGER_LIST = " + kCmAddress + "\n" +
                  "RESOURCE_MGR_LIST = " + kOtherAddress + "\n" + authentication + extra);
    }
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir + "/" + name, std::ios::trunc) << text;
    }
    std::string log() const { return dir + "/ScheddLog"; }

    std::string dir;
    // One machine: the daemon and its peers run without certificates.
    std::string authentication = "MACHINE_AUTHENTICATION_OFF = true\n";

  private:
    // Held while the site lives, so that no parallel test takes them.
    standin::ReservedPort ports_[5];

  public:
    // Members are initialised in the order they are declared, so these must stay below ports_. The
    // constructor's body, which writes them into the configuration, runs after all of them are
    // set.
    const int streamPort = ports_[0].port(), statusPort = ports_[1].port(),
              negotiatorPort = ports_[2].port(), collectorPort = ports_[3].port(),
              resmgrPort = ports_[4].port();
};

class Program {
  public:
    // A failed start is recorded but does not stop the test. The caller's next wait or check then
    // fails as well.
    Program(const char *path, const std::vector<string> &argv, const std::vector<string> &env = {}) {
        EXPECT_GT(process_.spawnve(&exited_, path, argv, env), 0) << path;
    }
    ~Program() {
        // A program already reaped is left alone, because its pid may belong to another process by
        // then. Any other is killed and waited for, so that it cannot write into the site's
        // directory while that is being removed.
        if (!process_.reaped()) {
            process_.kill(SIGKILL);
            process_.waitForExit(kWaitMs);
        }
    }
    int signal(int sig) { return process_.kill(sig); }
    // The exit code once the program ended, -1 when it did not.
    int exitCode() {
        int status = 0;
        if (!exited_.timedWait(kWaitMs, &status)) return -1;
        // A death by signal becomes 128 plus the signal number, for example 137 for SIGKILL (9),
        // so a crash cannot pass for the 0 or 1 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    Process process_;
    // spawnve gets the address of this event and exitCode waits on it later, so a Program must
    // stay where it was constructed. The helpers therefore hand it out through a unique_ptr.
    Event exited_;
};

// Points the configuration, the step dumps and the log dumps into the site's directory, so that
// each test finds only the files of its own daemon.
std::vector<string> daemonEnv(const Site &site) {
    std::vector<string> env = {("TARV_CONFIG=" + site.dir + "/Tarv.cfg").c_str(),
                               ("TARV_SCHEDD_DUMP_DIR=" + site.dir + "/dumps").c_str(),
                               ("TARV_LOG_DUMP_DIR=" + site.dir).c_str(), "PATH=/usr/bin:/bin"};
    return env;
}

// Returns once the daemon has logged both of its ports, so a caller may connect at once. A test
// that expects the start to fail builds a Program itself, as this wait would otherwise count as a
// failure.
std::unique_ptr<Program> startDaemon(const Site &site) {
    auto p = std::make_unique<Program>(TARV_SCHEDD, std::vector<string>{"Tarv_schedd", "-f"},
                                       daemonEnv(site));
    EXPECT_TRUE(waitFor(site.log(), "Listening on stream port " + std::to_string(site.streamPort) +
                                        " and status port " + std::to_string(site.statusPort)))
        << "the daemon did not start";
    return p;
}

// A connection to the daemon's stream port from the address from; a failure
// names its cause.
std::unique_ptr<ConnectionStream> connectToDaemon(const char *from, const Site &site) {
    // The error arrives as a negative errno value, hence the sign change for strerror.
    int error = 0;
    // Only the source address varies, while the destination stays 127.0.0.1. The daemon's filter
    // judges a sender by this address.
    auto c = standin::connectFrom(from, "127.0.0.1", site.streamPort, &error);
    EXPECT_NE(c, nullptr) << "connecting from " << from << " to port " << site.streamPort << ": "
                          << strerror(-error);
    return c;
}

std::unique_ptr<Program> startCm(const Site &site) {
    auto p = std::make_unique<Program>(
        CM_STANDIN, std::vector<string>{"cm_standin", kCmAddress,
                                        std::to_string(site.negotiatorPort).c_str(),
                                        std::to_string(site.collectorPort).c_str(),
                                        (site.dir + "/cm-events").c_str()});
    EXPECT_TRUE(waitFor(site.dir + "/cm-events", "ready"));
    return p;
}

std::unique_ptr<Program> startRm(const Site &site) {
    auto p = std::make_unique<Program>(
        RM_STANDIN, std::vector<string>{"rm_standin", kOtherAddress,
                                        std::to_string(site.resmgrPort).c_str(),
                                        (site.dir + "/rm-events").c_str()});
    EXPECT_TRUE(waitFor(site.dir + "/rm-events", "ready"));
    return p;
}

TEST(ScheddProcess, StartsWithTheBannerAndListensOnlyAfterTheQueuesAreRead) {
    Site site;
    auto daemon = startDaemon(site);
    std::vector<std::string> log = linesOf(site.log());
    int banner = indexOf(log, "TARV_SCHEDD STARTING UP");
    int reservations = indexOf(log, "Reservation Queue scanned");
    int jobs = indexOf(log, "Job Queue read");
    int listening = indexOf(log, "Listening on stream port");
    // Only the banner needs a check for being present. The strictly rising comparisons below then
    // prove that the other three lines were found too, since a missing line has a negative index.
    ASSERT_GE(banner, 0);
    // The test configuration turns machine authentication off, with a warning.
    EXPECT_EQ(countOf(site.log(), "WARNING: machine authentication is off"), 1);
    EXPECT_LT(banner, reservations);
    EXPECT_LT(reservations, jobs);
    EXPECT_LT(jobs, listening);
    for (int port : {site.streamPort, site.statusPort}) {
        int fd = Socket::connectInet("127.0.0.1", port, SOCK_STREAM, 5000);
        EXPECT_GE(fd, 0) << "port " << port;
        if (fd >= 0) close(fd);
    }
    struct stat st;
    // The site made an empty spool, so this file shows that the daemon created the job queue
    // itself.
    EXPECT_EQ(stat((site.dir + "/spool/job_queue.dir").c_str(), &st), 0);
}

// The same transaction 3 is sent from two addresses, both times with a header that claims the
// central manager as its origin. Only the source address differs, so it is the address and not the
// claim that decides.
TEST(ScheddProcess, FiltersCentralManagerCommandsAndKeepsTheConnection) {
    Site site;
    auto daemon = startDaemon(site);
    auto other = connectToDaemon(kOtherAddress, site);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(standin::sendRequest(*other, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, 3));
    ASSERT_TRUE(waitFor(site.log(), "Filter prevented transaction from executing"));
    // The same connection still carries a request, which is then served.
    ASSERT_TRUE(standin::sendRequest(*other, ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 30));
    string host;
    int number = 0;
    other->decode();
    // The answer to transaction 30 is a host name followed by a job number and must be read in
    // that order. The && stops at the first part that fails.
    EXPECT_TRUE(other->skiprecord() && other->route(host) && other->route(number));

    auto cm = connectToDaemon(kCmAddress, site);
    ASSERT_NE(cm, nullptr);
    ASSERT_TRUE(standin::sendRequest(*cm, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, 3));
    // This complaint comes from the command's own handler, because the request carries no step id.
    // It proves that the request got past the filter.
    EXPECT_TRUE(waitFor(site.log(), "JOB_START: Cannot receive step id from CM."));
    // Still one: the refusal of the first connection, and none for the central manager's address.
    EXPECT_EQ(countOf(site.log(), "Filter prevented transaction from executing"), 1);
}

// The request comes from the central manager's address, so the filter cannot be the reason it goes
// unserved. Number 7 simply has no entry in the daemon's table.
TEST(ScheddProcess, ANumberWithoutAnEntryIsNotServed) {
    Site site;
    auto daemon = startDaemon(site);
    auto c = connectToDaemon(kCmAddress, site);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(standin::sendRequest(*c, ZQ_ROUTE_CM, ZQ_ROUTE_SCHEDD, 7));
    // The daemon drops the connection without serving anything.
    c->decode();
    int v = 0;
    // Either the record never arrives or it holds no integer. Both count as no answer.
    EXPECT_FALSE(c->skiprecord() && c->route(v));
    EXPECT_EQ(countOf(site.log(), "(7) from"), 0);
    EXPECT_EQ(countOf(site.log(), "Filter prevented"), 0);
}

// A job queue with one job of two steps, written before the daemon starts.
void storeJobWithSteps(const Site &site) {
    // Must run before createJob, because the cast to LmJob below relies on the daemon's own job
    // class being installed.
    installScheddModel();
    // The queue is a local object, so it is closed when this function returns and the daemon then
    // opens the files alone. Calling this after the daemon's start would not put the steps in its
    // tree.
    JobQueue queue((site.dir + "/spool/job_queue").c_str(), 66, 0660,
                   [](const char *) {}, 2);
    auto *job = static_cast<LmJob *>(Job::createJob());
    job->get_ref("test");
    job->setScheddHost("submit.host");
    job->setNumber(7);
    // Numbers 0 and 1 under job 7 of submit.host give the step ids submit.host.7.0 and
    // submit.host.7.1, which the test of the dump's text looks up.
    for (int i = 0; i < 2; ++i) {
        Step *step = Step::createStep();
        step->setNumber(i);
        job->addStep(step);
    }
    // A failed ASSERT leaves only this helper. The calling test goes on with an empty queue and is
    // still marked as failed.
    ASSERT_EQ(queue.store(*job, 0), 0);
    // Gives back the reference taken under the same name right after the job was created.
    job->rel_ref("test");
}

TEST(ScheddProcess, SighupWritesTheStepDumpOnlyWithDumpsOnAndStepsInTheTree) {
    // The flag and the steps are each left out once, so neither is enough for a dump by itself.
    struct Case {
        const char *name;
        bool dumpsOn;
        bool steps;
        bool dumpExpected;
    } cases[] = {{"flag off", false, true, false},
                 {"flag on, no steps", true, false, false},
                 {"flag on, steps", true, true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        // 0x500088 is the default 0x100088 with the bit 0x400000 added, and that bit is what turns
        // the dumps on.
        if (c.dumpsOn) site.configure("", "", "0x500088");
        if (c.steps) storeJobWithSteps(site);
        auto daemon = startDaemon(site);
        ASSERT_EQ(daemon->signal(SIGHUP), 0);
        ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred"));
        // The reconfiguration has ended once a second SIGHUP is logged.
        ASSERT_EQ(daemon->signal(SIGHUP), 0);
        ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred", 2));
        std::string dump = site.dir + "/dumps/SCHEDD.ZqStep";
        // Checks the absence of the file as well as its presence. Absence means something only
        // because the second SIGHUP has shown that the first one was fully handled.
        EXPECT_EQ(access(dump.c_str(), F_OK) == 0, c.dumpExpected);
        if (c.dumpExpected) {
            EXPECT_EQ(countOf(dump, "Step "), 2);
        }
    }
}

// A daemon that opened the dump path for writing in the usual way would follow the link and
// overwrite the victim file. The link is planted before the start, so it is there at the first
// dump.
TEST(ScheddProcess, TheStepDumpReplacesAPlantedLinkWithoutWritingThroughIt) {
    Site site;
    site.configure("", "", "0x500088");
    storeJobWithSteps(site);
    site.write("victim", "untouched\n");
    ASSERT_EQ(symlink((site.dir + "/victim").c_str(), (site.dir + "/dumps/SCHEDD.ZqStep").c_str()), 0);
    auto daemon = startDaemon(site);
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred"));
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred", 2));
    EXPECT_EQ(linesOf(site.dir + "/victim"), std::vector<std::string>{"untouched"});
    struct stat st;
    // lstat looks at the link itself. With stat, a link left in place would report the regular
    // file behind it and the check would pass wrongly.
    ASSERT_EQ(lstat((site.dir + "/dumps/SCHEDD.ZqStep").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ScheddProcess, SigtermSendsScheddShutdownToBothManagersAndExitsZero) {
    Site site;
    auto cm = startCm(site);
    auto rm = startRm(site);
    auto daemon = startDaemon(site);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(), 0);
    // Of the central manager's two services it is the collector that gets the shutdown notice,
    // whereas the reset at the start goes to the negotiator.
    EXPECT_EQ(countOf(site.dir + "/cm-events", "collector 24"), 1);
    EXPECT_EQ(countOf(site.dir + "/rm-events", "resmgr 24"), 1);
    EXPECT_TRUE(waitFor(site.log(), "Shutdown completed. Exiting now."));
}

TEST(ScheddProcess, SigtermExitsZeroWhenBothManagersAreDown) {
    Site site;
    auto daemon = startDaemon(site);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(), 0);
    EXPECT_TRUE(waitFor(site.log(), "Shutdown completed. Exiting now."));
}

// Managers that take connections and never answer, or trickle an answer
// that never ends, hold the shutdown's notices for one last attempt at
// most, also with connections left mid-request on the daemon's port. A
// hang check, repeated: the bound is far above any end.
TEST(ScheddProcess, SigtermEndsTheDaemonWhileTheManagersFailIt) {
    for (auto mode : {standin::SilentPeer::Stalled, standin::SilentPeer::Trickling}) {
        // Two modes with two runs each make four daemons, each with a fresh site and ports.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE(std::string(mode == standin::SilentPeer::Stalled ? "stalled" : "trickling") +
                         ", run " + std::to_string(run));
            Site site;
            // The three silent peers take the managers' ports before the daemon starts, so its
            // first reports already run into them.
            standin::SilentPeer negotiator(kCmAddress, site.negotiatorPort, mode);
            standin::SilentPeer collector(kCmAddress, site.collectorPort, mode);
            standin::SilentPeer resmgr(kOtherAddress, site.resmgrPort, mode);
            auto daemon = startDaemon(site);
            // The daemon's first reports are under way to both managers.
            auto cmTaken = [&] { return negotiator.accepted() + collector.accepted(); };
            // Looks every 10 ms, up to 2000 times. SIGTERM has to come while the daemon is held by
            // both managers, since a shutdown before that would not test the hang.
            for (long waited = 0; waited < kWaitMs; waited += 10) {
                if (cmTaken() > 0 && resmgr.accepted() > 0) break;
                usleep(10000);
            }
            ASSERT_GT(cmTaken(), 0);
            ASSERT_GT(resmgr.accepted(), 0);
            standin::ConnectionFlood flood;
            for (int number : {0, 63, 89}) flood.open(site.streamPort, "", number, 8);
            flood.startTrickling();
            ASSERT_EQ(daemon->signal(SIGTERM), 0);
            // A daemon that hangs shows up here as -1 after the 20 seconds.
            EXPECT_EQ(daemon->exitCode(), 0);
            EXPECT_TRUE(waitFor(site.log(), "Shutdown completed. Exiting now."));
        }
    }
}

TEST(ScheddProcess, AQueueThatCannotBeCreatedEndsTheDaemonWithItsLogBuffer) {
    Site site;
    // The parent directory missing does not exist, so the queue files cannot be created there.
    site.configure("", site.dir + "/missing/spool");
    Program daemon(TARV_SCHEDD, {"Tarv_schedd", "-f"}, daemonEnv(site));
    EXPECT_EQ(daemon.exitCode(), 1);
    EXPECT_GT(countOf(site.log(), "Cannot create reservation queue"), 0);
    EXPECT_GT(countOf(site.log() + ".buffer", "Cannot create reservation queue"), 0);
    // The reservation queue is created before the banner is logged, although it is scanned only
    // after it. A failure to create it therefore leaves a log without the banner.
    EXPECT_EQ(countOf(site.log(), "TARV_SCHEDD STARTING UP"), 0);
}
}  // namespace

namespace {
// The site's configuration in force in this process too, with the machine
// material at paths under the site; its own material made as an
// administrator makes it.
MachinePaths authenticatingSite(Site &site, bool makeMaterial) {
    std::string auth = site.dir + "/auth";
    // Replaces the line that turns authentication off, so the configure call below writes a site
    // that requires certificates.
    site.authentication = "CLUSTER_AUTH_KEY = " + auth + "/private/machine.key\n" +
                          "CLUSTER_AUTH_CERT = " + auth + "/machine.pem\n" +
                          "CLUSTER_AUTH_KEYS_DIR = " + auth + "/authorized\n";
    site.configure("");
    // The configuration types have to be known before the file is read into a ZqConfig.
    registerConfigTypes();
    auto *config = new ZqConfig;
    ConfigReport report;
    EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                           ZqConfig::ReadFrom::Files),
              0);
    // install hands back the configuration that was in force until now, and its reference is
    // released here. The new one must be in place before the material is made and the paths are
    // taken, as both go by the configuration in force.
    ZqConfig *previous = ZqConfig::install(config);
    if (previous) previous->rel_ref("ZqConfig::install");
    // Without material the paths are still returned, but no files stand behind them.
    if (makeMaterial) {
        int operation = 0;
        ZqrClusterAuthRequest request{&operation, nullptr};
        std::vector<string> messages;
        EXPECT_EQ(zqr_cluster_auth(kZqrInterfaceVersion, &request, &messages), 0)
            << (messages.empty() ? "" : messages.back().c_str());
    }
    return MachinePaths::fromConfig();
}

// This process connects as the machine of paths.
void actAs(const MachinePaths &paths, const string &machine) {
    // The identity holds for the whole process: every authenticated connection opened afterwards
    // uses it until the next install or uninstall.
    MachineAuth::Settings s;
    s.paths = paths;
    s.machineName = machine;
    string why;
    ASSERT_EQ(MachineAuth::install(s, why), 0) << why.c_str();
}

// Having no key or certificate must end the daemon with 1 before it listens, and must not make it
// fall back to serving without authentication.
TEST(ScheddProcess, WithoutItsMaterialAnAuthenticatingDaemonDoesNotStart) {
    Site site;
    authenticatingSite(site, false);
    Program daemon(TARV_SCHEDD, {"Tarv_schedd", "-f"}, daemonEnv(site));
    EXPECT_EQ(daemon.exitCode(), 1);
    EXPECT_EQ(countOf(site.log(), "Machine authentication cannot be set up"), 1);
    EXPECT_EQ(countOf(site.log(), "Listening on stream port"), 0);
}

TEST(ScheddProcess, WithCertificatesOnlyAnAuthorizedMachineIsServed) {
    Site site;
    // The material is made before the daemon starts, because the daemon would otherwise exit at
    // once.
    MachinePaths own = authenticatingSite(site, true);
    auto daemon = startDaemon(site);
    EXPECT_EQ(countOf(site.log(), "machine authentication is off"), 0);

    // A machine whose certificate is not among the authorized ones.
    MachinePaths intruder;
    intruder.keyPath = (site.dir + "/intruder/private/key.pem").c_str();
    intruder.certPath = (site.dir + "/intruder/cert.pem").c_str();
    // While its certificate is created the intruder has a keys directory of its own, so the
    // certificate does not land among those the daemon accepts.
    intruder.authorizedKeysDir = (site.dir + "/intruder/keys").c_str();
    string message;
    ASSERT_EQ(MachineMaterial::create(intruder, string("intruder"), message), 0)
        << message.c_str();
    // From here on the intruder uses the daemon's authorized directory and so knows the daemon's
    // certificate. That leaves the daemon as the side that refuses.
    intruder.authorizedKeysDir = own.authorizedKeysDir;
    actAs(intruder, string("intruder"));
    int error = 0;
    auto refused = Connection::open("127.0.0.1", site.streamPort, SOCK_STREAM, &error);
    // The refusal may show already in open, or only later as a request without an answer. Both are
    // accepted, and the log line awaited below confirms the cause.
    if (refused) {
        standin::sendRequest(*refused, ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 30);
        refused->decode();
        int v = 0;
        EXPECT_FALSE(refused->skiprecord() && refused->route(v));
    }
    EXPECT_TRUE(waitFor(site.log(), "the peer was not authenticated"));

    // This machine's own certificate is authorized: its request is served.
    actAs(own, Socket::localHostName());
    auto served = Connection::open("127.0.0.1", site.streamPort, SOCK_STREAM, &error);
    ASSERT_NE(served, nullptr) << strerror(-error);
    ASSERT_TRUE(standin::sendRequest(*served, ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 30));
    string host;
    int number = 0;
    served->decode();
    EXPECT_TRUE(served->skiprecord() && served->route(host) && served->route(number));
    // Takes the identity away again, so that later tests in this process connect without
    // certificates.
    MachineAuth::uninstall();
}
}  // namespace

namespace {
TEST(ScheddProcess, AtStartBothManagersAreResetAndTheJobKeyRangeIsTaken) {
    Site site;
    auto cm = startCm(site);
    auto rm = startRm(site);
    auto daemon = startDaemon(site);
    EXPECT_TRUE(waitFor(site.dir + "/cm-events", "negotiator 22"));
    EXPECT_TRUE(waitFor(site.dir + "/rm-events", "resmgr 22"));
    const std::string request = "Sending request for job key range to resource manager daemon on ";
    EXPECT_TRUE(waitFor(site.log(), request + kOtherAddress));
    EXPECT_TRUE(waitFor(site.log(), "Setting job key range to 00010000."));
    // Counted only after the range was taken, so a reset repeated in spite of its answer would
    // show as a second line.
    EXPECT_EQ(countOf(site.dir + "/cm-events", "negotiator 22"), 1);
    EXPECT_EQ(countOf(site.dir + "/rm-events", "resmgr 22"), 1);
}

TEST(ScheddProcess, WithTheResourceManagerDownItsResetIsRetriedAndTheDaemonServes) {
    Site site;
    auto cm = startCm(site);
    auto daemon = startDaemon(site);
    const std::string refused = "Cannot connect to " + std::string(kOtherAddress) + " port " +
                                std::to_string(site.resmgrPort) + " for transaction 22";
    // Two refusals prove at least one retry, not just a first failed attempt.
    ASSERT_TRUE(waitFor(site.log(), refused, 2));
    auto c = connectToDaemon(kOtherAddress, site);
    ASSERT_NE(c, nullptr);
    // A job number is still given out.
    ASSERT_TRUE(standin::sendRequest(*c, ZQ_ROUTE_API, ZQ_ROUTE_SCHEDD, 30));
    c->decode();
    string host;
    int number = 0;
    ASSERT_TRUE(c->skiprecord() && c->route(host) && c->route(number));
    EXPECT_GT(number, 0);
    // The number above was given out while no key range was held, so the daemon does not need the
    // resource manager for it.
    EXPECT_EQ(countOf(site.log(), "Setting job key range"), 0);

    // Once the resource manager is up, a retry gets the range.
    Program rm(RM_STANDIN, {"rm_standin", kOtherAddress, std::to_string(site.resmgrPort).c_str(),
                            (site.dir + "/rm-events").c_str(), "--job-key-base", "0x2a0000"});
    ASSERT_TRUE(waitFor(site.dir + "/rm-events", "ready"));
    EXPECT_TRUE(waitFor(site.log(), "Setting job key range to 002a0000."));
    // The earlier attempts never got a connection, so only the successful retry is recorded.
    EXPECT_EQ(countOf(site.dir + "/rm-events", "resmgr 22"), 1);
}

TEST(ScheddProcess, ACentralManagerSilentPastItsTimeOutIsReportedToTheLocalMaster) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name is not loopback";
    Site site;
    standin::ReservedPort masterPort;
    ASSERT_GT(masterPort.port(), 0);
    std::string events = site.dir + "/master-events";
    standin::BackgroundListener master(
        "127.0.0.1", {"master", masterPort.port(), standin::recordNameAnswer(events)}, events);
    ASSERT_TRUE(master.listening());
    // The local machine is a machine of the configuration by its own name.
    std::string admin;
    for (std::string machine : {std::string(Socket::localHostName().c_str()),
                                std::string(kCmAddress), std::string(kOtherAddress)})
        admin += machine + ": type = machine\n";
    // Replaces the file from the constructor, which had this host only as an alias of localhost.
    site.write("Tarv_admin", admin);
    // A time-out of one second; the central manager's stand-in never starts.
    const std::string masterLine =
        "MASTER_STREAM_PORT = " + std::to_string(masterPort.port()) + "\n";
    // The heartbeat and the time-out are one second each, so the silence is noticed well within
    // the test's waits.
    site.configure("CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 1\nCENTRAL_MANAGER_TIMEOUT = 1\n" +
                   masterLine);
    auto rm = startRm(site);
    auto daemon = startDaemon(site);
    ASSERT_TRUE(waitFor(events, "name " + std::string(kCmAddress)));
    // The request's number is recorded before the name it carries. The wait for the name line
    // therefore also ensures that this first line exists.
    EXPECT_EQ(linesOf(events).front(), "master 66");
    const std::string timedOut = "cmRecovery: CM \"" + std::string(kCmAddress) + "\" timed out";
    EXPECT_TRUE(waitFor(site.log(), timedOut));
    EXPECT_EQ(countOf(site.log(), "Unable to queue CMtimeout"), 0);
}
}  // namespace

namespace {
TEST(ScheddProcess, TheStepDumpHoldsTheReadableTextOfEveryStep) {
    Site site;
    site.configure("", "", "0x500088");
    storeJobWithSteps(site);
    auto daemon = startDaemon(site);
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred"));
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(waitFor(site.log(), "SIGHUP occurred", 2));
    std::vector<std::string> dump = linesOf(site.dir + "/dumps/SCHEDD.ZqStep");
    // Each step's text: its id, then its state and the rest, then a blank.
    for (const char *id : {"submit.host.7.0", "submit.host.7.1"}) {
        SCOPED_TRACE(id);
        int at = indexOf(dump, "Step " + std::string(id));
        ASSERT_GE(at, 0);
        // Guards the fixed offsets below: without it, a dump cut short would be read past the end
        // of the vector.
        ASSERT_LT(at + 13, static_cast<int>(dump.size()));
        EXPECT_EQ(dump[at + 1], "    State: IDLE (0), previous IDLE (0), changed none");
        EXPECT_EQ(dump[at + 12], "    Machines: 0");
        EXPECT_EQ(dump[at + 13], "");
    }
    // Each step takes 14 lines, offsets 0 to 13 with the blank one last, so two steps make 28 and
    // leave no room for a header or leftover text.
    EXPECT_EQ(dump.size(), 28u);
}
}  // namespace
