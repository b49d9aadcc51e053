// The master's parameters and its one-time start-up checks.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <strings.h>

#include "master/LogTail.h"
#include "master/Master.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/ErrorLog.h"
#include "runtime/base/Log.h"
#include "runtime/config/MasterConfig.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Machine.h"
#include "runtime/net/DaemonPort.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Access.h"
#include "runtime/security/Administrator.h"

namespace {
// Reads the master's parameters and decides whether the system may run on this machine.
// init_params reads the configuration first, since all that follows takes its values from it, then
// checks and stores the settings and starts what depends on them. write_to_stderr holds the checks
// made once, before the first daemons: versions, runnable daemons and free ports. Failures mostly
// go through failCheck, which exits while reconfigCount_ is 0 and otherwise just requests a
// shutdown and returns. A process waiting for the master is released when the checks have passed.
constexpr const char *kRelease = "1.0.0";
constexpr const char *kBuildLevel = "0";
constexpr const char *kPlatform = "Linux";

// Asks for a current configuration before using the static cluster pointer, so the result is null
// when there is none.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

string text(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : string();
}

// The fallback stands in only for a missing cluster. A value the cluster does return is passed on
// unchecked, so callers test its range themselves.
int64_t number(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

// Runs program -v with the master's standard output (no shell).
void runVersion(const string &program) {
    if (program.empty()) return;
    // The program writes to the same output. Text still in the master's buffers would otherwise
    // appear after the program's own lines.
    std::fflush(nullptr);
    Process p;
    // Waiting after each start keeps the programs' outputs in order. A program that cannot be
    // started is passed over in silence.
    if (p.spawnv(nullptr, program.c_str(), {program, string("-v")}) > 0) p.waitForExit(0);
}

// Bare file names: versionModes puts the BIN directory in front of these and the
// RESOURCE_MGR_COMMANDS directory in front of the next list.
const char *const kCommands[] = {
    "zqacctmrg", "zqacctval", "zqbind",     "zqcancel",   "zqcheckpriv",   "zqchres",
    "zqclass",   "zqclusterauth", "zqconfig", "zqctl",    "zqfavorjob",    "zqfavoruser",
    "zqfs",      "zqhold",    "zqmkres",    "zqmodify",   "zqmovejob",     "zqmovespool",
    "zqpreempt", "zqprio",    "zqq",        "zqqres",     "zqrmres",       "zqrunscheduler",
    "zqspawn",   "zqspawn.stdio", "zqstatus", "zqsubmit", "zqsummary",     "zquserproxy"};
const char *const kResMgrCommands[] = {"zqracctmrg", "zqrclusterauth", "zqrconfig", "zqrctl",
                                       "zqrmovespool", "zqrq", "zqrstatus"};
}  // namespace

// On a later pass failCheck returns, so the code after a failed check still runs and must cope
// with the bad value, such as an empty path.
void Master::init_params() {
    static const char *const label = "virtual void Master::init_params()";
    const char *malloctype = std::getenv("MALLOCTYPE");
    if (malloctype && *malloctype && versionMode_ == 0) {
        const char *allowed = std::getenv("ZQ_MALLOCTYPE");
        // A set MALLOCTYPE is accepted only if ZQ_MALLOCTYPE holds exactly the same text. Unset or
        // empty, it is not looked at, and version mode skips the check.
        if (!allowed || std::strcmp(allowed, malloctype) != 0) {
            dprintfx(D::ALWAYS, "MALLOCTYPE = %s\n", malloctype);
            dprintfx(D::ALWAYS,
                     "Tarvex daemons cannot be run with environment variable MALLOCTYPE set. Tarvex has NOT been started.\n");
            failCheck();
        }
    }
    // Only these two settings are refused, in upper or lower case; other LDR_CNTRL values pass.
    const char *ldr = std::getenv("LDR_CNTRL");
    if (ldr && *ldr && versionMode_ == 0 &&
        (strcasecmp(ldr, "large_page_data=y") == 0 || strcasecmp(ldr, "large_page_data=m") == 0)) {
        dprintfx(D::ALWAYS, "LDR_CNTRL = %s\n", ldr);
        dprintfx(D::ALWAYS,
                 "Tarvex daemons cannot be run with large pages enabled.\n You must disable large pages in your environment before starting Tarvex.  Tarvex has NOT been started.\n");
        failCheck();
    }

    // The system starts here: a configuration in a database or on a server
    // is put into the segment by the loader before it is read.
    if (ZqConfig::global_config_count.load() == 0) ZqConfig::configurator_startup = true;
    readConfiguration("void Master::readConfiguration()");
    // Set straight after the read because the checks below report to the error log.
    setErrorLogFile(text(Kw::ERROR_LOG));
    // The one-time checks may mail already.
    ZqCluster *read = cluster();
    LocalMailer::setMailProgram(read && read->isSet(Kw::MAIL_PROGRAM)
                                    ? read->stringValue(Kw::MAIL_PROGRAM)
                                    : string());
    // The frame's parameters; its printer hook runs the one-time checks.
    ZqNetProcess::init_params();
    ZqCluster *c = cluster();
    if (!c) {
        dprintfx(D::ALWAYS, "%s: No configuration could be read.\nTarvex will be terminated.\n",
                 myName());
        failCheck();
        // Needed because on a later pass failCheck comes back, and the next line would follow a
        // null pointer.
        return;
    }
    ZqCluster &config = *c;
    ZqConfig *current = ZqConfig::current();

    const string mechanism = config.stringValue(Kw::SECURITY_MECHANISM);
    for (const char *refused : {"DCE", "HALVANE"}) {
        // DCE can be asked for in two ways, by the mechanism's name or by its own switch, and
        // either is enough to refuse it. The switch counts only in the DCE round of the loop, so
        // the message names the right mechanism.
        const bool dce = std::strcmp(refused, "DCE") == 0 && config.boolValue(Kw::DCE_ENABLEMENT);
        if (dce || strcasecmp(mechanism.c_str(), refused) == 0) {
            dprintfx(D::ALWAYS, 1, 77,
                     "%1$s: 7613-047 Version %2$s of Tarvex for Linux does not support %3$s security.\n",
                     myName(), kRelease, refused);
            dprintfx(D::ALWAYS, "Tarvex will be terminated.\n");
            failCheck();
        }
    }

    const std::vector<string> &admins = config.administrators();
    const string adminName = admins.empty() ? string() : admins.front();
    // Only the first administrator must have an account here. An empty name is passed over, since
    // the check further down reports it with its own message.
    if (!adminName.empty() && !getpwnam(adminName.c_str())) {
        dprintfx(D::ALWAYS, 1, 151,
                 "%1$s: 7613-712 Tarvex daemons cannot be run while TarvUserid \"%2$s\" is not in /etc/passwd file.\n",
                 myName(), adminName.c_str());
        dprintfx(D::ALWAYS, "Tarvex will be terminated.\n");
        failCheck();
    }

    masterPath_ = config.stringValue(Kw::MASTER);
    if (masterPath_.empty()) {
        QVD_ERROR_LOG(ErrorLogId::kError, "MASTER not specified in config file. Exiting");
        dprintfx(D::ALWAYS, "MASTER not specified in config file.\n");
        dprintfx(D::ALWAYS, "Tarvex will be terminated\n");
        failCheck();
    }
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - Master_executable = %s\n",
             masterPath_.c_str());
    // Tested again because failCheck may have returned above, and an empty path has nothing to
    // check for execution.
    if (!masterPath_.empty()) {
        int rc = zq_accessx(masterPath_.c_str(), X_OK, Access::SELF);
        if (rc != 0) {
            // Saved at once, because the logging calls that follow may change errno.
            int err = errno;
            QVD_ERROR_LOG(ErrorLogId::kError, "MASTER=%s: cannot execute. Exiting",
                          masterPath_.c_str());
            dprintfx(D::ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
                     masterPath_.c_str(), rc, err);
            dprintfx(D::ALWAYS, "Tarvex will be terminated\n");
            failCheck();
        }
    }

    masterLog_ = config.stringValue(Kw::MASTER_LOG);
    if (masterLog_.empty()) {
        QVD_ERROR_LOG(ErrorLogId::kError, "MASTER_LOG not specified in config file. Exiting.");
        dprintfx(D::ALWAYS, "MASTER_LOG not specified in config file.\n");
        dprintfx(D::ALWAYS, "Tarvex will be terminated\n");
        failCheck();
    }
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - Master_log = %s\n", masterLog_.c_str());

    machineAuthenticate_ = config.boolValue(Kw::MACHINE_AUTHENTICATE) ? 1 : 0;
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - Machine_Authenticate = %d\n",
             machineAuthenticate_);
    // Being in the machine list is a condition for running only when machine authentication is on.
    if (machineAuthenticate_) {
        const string here = Socket::localHostName();
        ZqMachineStanza *stanza = current ? current->findMachine(here) : nullptr;
        if (stanza) {
            dprintfx(D::ALWAYS, "%s is on the cluster machine list\n", here.c_str());
            stanza->rel_ref(label);
        } else {
            QVD_ERROR_LOG(ErrorLogId::kError, "This machine is not in machine list. Exiting");
            dprintfx(D::ALWAYS, "Tarvex cannot continue; this host not in machine list\n");
            failCheck();
        }
    }

    if (adminName.empty()) {
        QVD_ERROR_LOG(ErrorLogId::kError, "TARV_ADMIN not specified in config file. Exiting");
        dprintfx(D::ALWAYS, "TARV_ADMIN not specified in config file\n");
        dprintfx(D::ALWAYS, "Tarvex will be terminated\n");
        failCheck();
    }
    for (const string &name : admins) {
        // The same rule as in recipients: the first empty name ends the list.
        if (name.empty()) break;
        dprintfx(D::ALWAYS, "%s is a Tarvex administrator \n", name.c_str());
    }
    // A set-user-id master runs for root and the administrator only.
    if (getuid() != 0 && getuid() != ZelkorUid) {
        dprintfx(D::ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 myName());
        dprintfx(D::ALWAYS, "Only root and the administrator %s may start %s.\n",
                 adminName.c_str(), myName());
        QVD_ERROR_LOG(ErrorLogId::kError, "%s started by user %d, neither root nor the administrator. Exiting.", argv0_.c_str(), static_cast<int>(getuid()));
        exit(1);
    }

    bin_ = config.stringValue(Kw::BIN);
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - TarvBin = %s\n", bin_.c_str());
    // A missing BIN is only a warning here, but version mode 1 cannot do without it.
    if (bin_.empty()) dprintfx(D::ALWAYS, "BIN not specified in config file; function may be lost.\n");

    publishObituaries_ = config.boolValue(Kw::PUBLISH_OBITUARIES) ? 1 : 0;
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - PublishObituaries = %d\n",
             publishObituaries_);
    obituaryLines_ = static_cast<int>(config.intValue(Kw::OBITUARY_LOG_LENGTH));
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - Lines = %d\n", obituaryLines_);

    int restarts = static_cast<int>(config.intValue(Kw::RESTARTS_PER_HOUR));
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - RestartsPerHour = %d\n", restarts);
    // The cap keeps the interval worked out below from falling under 30000 ms.
    if (restarts > 120) {
        restarts = 120;
        dprintfx(D::ALWAYS, "Reduced RESTARTS_PER_HOUR to %d\n", restarts);
    }
    restartsPerHour_ = restarts;
    // Spreads the allowed restarts evenly over an hour of 3600000 ms: 10 give 360000 ms and 120
    // give 30000 ms. A value of 0 gets a fixed interval, as it cannot be a divisor.
    restartInterval_ = restarts == 0 ? 32767 : 3600000 / restarts;
    dprintfx(D::ALWAYS, "CONFIG - Master::init_params - RestartTimer interval = %d ms\n",
             restartInterval_);
    restartTimer_.update_interval(restartInterval_);

    // The two policy values are looked at only to warn about them; this method does not store
    // them.
    const int limitPolicy = static_cast<int>(config.intValue(Kw::JOB_LIMIT_POLICY));
    if (limitPolicy < 1) {
        dprintfx(D::ALWAYS, "WARNING: Value specified for JOB_LIMIT_POLICY (%d) is invalid\n",
                 limitPolicy);
        dprintfx(D::ALWAYS, "%8s Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n", " ");
        dprintfx(D::ALWAYS, "%8s will be used\n\n", " ");
    }
    const int acctPolicy = static_cast<int>(config.intValue(Kw::JOB_ACCT_Q_POLICY));
    if (acctPolicy < 1) {
        dprintfx(D::ALWAYS, "WARNING: Value specified for JOB_ACCT_Q_POLICY (%d) is invalid\n",
                 acctPolicy);
        dprintfx(D::ALWAYS, "%8s Default value (%d) will be used\n\n", " ", 300);
    }

    // Indexed by role, so the rows must stay in the order of the role constants from ROLE_CM to
    // ROLE_REGMGR.
    static const RoleTexts roles[] = {
        {"CONFIG - Master::init_params - CM_heartbeat = %d\n",
         "CONFIG - Master::init_params - CM_timeout = %d\n",
         "WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL\n",
         "WARNING: Value specified for CENTRAL_MANAGER_TIMEOUT (%d) \n"},
        {"CONFIG - Master::init_params - RESD_heartbeat = %d\n",
         "CONFIG - Master::init_params - RESD_timeout = %d\n",
         "WARNING: Value specified for RESOURCE_MANAGER_HEARTBEAT_INTERVAL\n",
         "WARNING: Value specified for RESOURCE_MANAGER_TIMEOUT (%d) \n"},
        {"CONFIG - Master::init_params - REGMGR_heartbeat = %d\n",
         "CONFIG - Master::init_params - REGMGR_timeout = %d\n",
         "WARNING: Value specified for FAILOVER_HEARTBEAT_INTERVAL\n",
         "WARNING: Value specified for FAILOVER_HEARTBEAT_RETRIES (%d) \n"}};
    for (int role = ROLE_CM; role <= ROLE_REGMGR; ++role) {
        role_init(role);
        roleParameters(roles[role], role);
    }
    // Comes after the roles are set up and runs on each pass that gets this far, so a new reading
    // of the configuration replaces the timer. The administrator's script below is run again as
    // well.
    start_fs_monitor();

    run_tarvrc();

    ZqMachineStanza *local = current ? current->findMachine(Socket::localHostName()) : nullptr;
    if (local) {
        // Both answers are taken before the stanza is released. A machine without a stanza sends
        // no notice.
        const bool neither = !local->startdRunsHere() && !local->scheddRunsHere();
        local->rel_ref(label);
        if (neither) {
            dprintfx(D::ALWAYS,
                     "Startd and Schedd are both configured to FALSE, updating Central Manager. \n");
            noticeDaemonsRunHere();
        }
    }

    MasterConfig *masterConfig = current ? current->masterConfig() : nullptr;
    // The database is opened only when the keyword is present and a data source is named.
    if (masterConfig && masterConfig->has(MasterConfig::DATABASE) && !masterConfig->dsn.empty())
        openConfigDatabase(*masterConfig);

    if (reconfigCount_ == 0 && !recycled_ && !noDaemons_) {
        // Every check has passed: whoever started the master may go on.
        releaseParent();
        // Looked at after the parent has been released, so a master told to start no daemons does
        // not leave it waiting.
        if (!config.boolValue(Kw::START_DAEMONS)) {
            QVD_ERROR_LOG(ErrorLogId::kNotice, "START_DAEMONS flag was set to False. Exiting.");
            dprintfx(D::ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
            exit(1);
        }
    }
    dprintfx(D::GENERAL, "Leaving Master::init_params\n");
}

void Master::releaseParent() {
    // Once, and only the process that waits: after it has gone the parent
    // is whoever adopted the master.
    if (!forked || parentReleased_) return;
    // Set before the signal goes out, so a further call returns at the test above.
    parentReleased_ = true;
    // The values 0 and -1 would make kill reach a whole group or more, and 1 is the init process,
    // hence the lower bound. Comparing with getppid makes sure the number still belongs to this
    // master's parent. SIGKILL cannot be caught or ignored.
    if (parent > 1 && getppid() == parent) ::kill(parent, SIGKILL);
}

// May return, so callers that cannot go on after a failure must return themselves.
void Master::failCheck() {
    // Before the first daemon starts there is nothing to stop: the master
    // ends at once, with the parent still waiting.
    if (reconfigCount_ == 0) exit(1);
    requestShutdown(1);
}

// Works out and logs one role's heartbeat interval and timeout. The role chooses only the message
// texts and the target of the final call.
void Master::roleParameters(const RoleTexts &t, int role) {
    // One interval and one retry count serve the three roles.
    int interval = static_cast<int>(number(Kw::CENTRAL_MANAGER_HEARTBEAT_INTERVAL, 300));
    // Despite its keyword this is a count of retries: it is multiplied by the interval to get the
    // timeout, so 300 and 6 give 1800.
    int retries = static_cast<int>(number(Kw::CENTRAL_MANAGER_TIMEOUT, 6));
    dprintfx(D::ALWAYS, t.heartbeat, interval);
    // Corrected before the timeout is worked out, which therefore uses the valid interval: an
    // interval of 0 with 4 retries becomes 300 and gives 1200.
    if (interval < 1) {
        dprintfx(D::ALWAYS, "%s", t.intervalWarning);
        dprintfx(D::ALWAYS, "%8s (%d) is invalid. Default value (%d) will be used.\n\n", " ",
                 interval, 300);
        interval = 300;
    }
    dprintfx(D::ALWAYS, t.timeout, retries);
    int timeout;
    if (retries < 1) {
        // The default is six times the interval in use, not a fixed number. An interval of 60
        // gives 360.
        timeout = 6 * interval;
        dprintfx(D::ALWAYS, t.retriesWarning, retries);
        dprintfx(D::ALWAYS, "%8s is invalid. Default value (%d) will be used.\n\n", " ", timeout);
    } else {
        timeout = retries * interval;
    }
    role_parameters(role, interval, timeout);
}

void Master::write_to_stderr() {
    // A recycled master skips all the checks, so the parent is let go here. init_params does so
    // only for a master that was not recycled.
    if (recycled_) releaseParent();
    if (reconfigCount_ != 0 || recycled_ || noDaemons_) return;
    ZqCluster *c = cluster();
    const string primary = c && !c->resourceManagers().empty() ? c->resourceManagers().front()
                                                               : string();
    if (primary.empty()) {
        dprintfx(D::ALWAYS, "Cannot get name of Primary Resource Manager. Cannot continue.\n");
        // reconfigCount_ is 0 from here on, so failCheck exits and the lines after it can rely on
        // the checks having passed.
        failCheck();
    }
    // versionModes ends the process itself, so nothing below runs in version mode.
    if (versionMode_) versionModes();

    bool differ = false;
    compareVersionFiles(differ);
    if (differ) failCheck();

    std::vector<int> wanted;
    // Only a negative result stops the start. A 0 lets it go on.
    if (validateRunnableDaemons(wanted) < 0) {
        dprintfx(D::ALWAYS, "Tarvex will be terminated.\n");
        failCheck();
    }

    struct PortCheck {
        const char *name;
        Kw keyword;
        // Used when there is no cluster to ask for the port.
        int fallback;
    };
    static const PortCheck ports[] = {{"Tarv_startd", Kw::STARTD_STREAM_PORT, 9611},
                                      {"Tarv_negotiator", Kw::NEGOTIATOR_STREAM_PORT, 9614},
                                      {"Tarv_schedd", Kw::SCHEDD_STREAM_PORT, 9605},
                                      {"Tarv_master", Kw::MASTER_STREAM_PORT, 9616}};
    bool inUse = false;
    // All ports are tried before the master gives up, so the administrator sees every conflict in
    // one go.
    for (const PortCheck &p : ports) {
        int port = static_cast<int>(number(p.keyword, p.fallback));
        if (daemon_running(port) == 1) {
            inUse = true;
            give_startup_errors(p.name, port);
        }
    }
    // This call prints the closing line and exits.
    if (inUse) give_startup_errors("final", 0);

    if (!quietmode) {
        // Error messages are written out first, so they come before the version line on a shared
        // terminal.
        std::fflush(stderr);
        string line;
        dprintfToBuf(line, D::ALWAYS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n",
                     baseName_.c_str(), kRelease, kBuildLevel, __DATE__, kPlatform,
                     Machine::kProtocolVersion);
        std::printf("%s", line.c_str());
        std::printf("ResourceManager = %s\n", primary.c_str());
        // Must happen before descriptor 1 is closed, or the buffered lines would end up in
        // /dev/null.
        std::fflush(stdout);
    }
    // open returns the lowest free descriptor, so after both closes the first open becomes
    // standard input and the second standard output. Keep this order. Standard error stays open
    // and takes the two warnings.
    close(0);
    close(1);
    if (open("/dev/null", O_RDONLY) < 0)
        std::fprintf(stderr, "Unable to open /dev/null (errno = %d) to re-direct stdin. Continuing.\n",
                     errno);
    if (open("/dev/null", O_RDWR) < 0)
        std::fprintf(stderr,
                     "Unable to open /dev/null (errno = %d) to re-direct stdout. Continuing.\n",
                     errno);
}

// Prints the versions of the master and the programs it knows, then exits on each path. Mode 1
// goes on to the negotiator and the commands in BIN, any other mode to the resource manager's
// commands.
void Master::versionModes() {
    const string host = Socket::localHostName();
    std::printf("%s", Catalog::text(21, 2, "***********************************************\n"));
    std::printf(Catalog::format(21, 3, "%s\n"), host.c_str());
    string line;
    dprintfToBuf(line, D::ALWAYS, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", baseName_.c_str(),
                 kRelease, kBuildLevel, __DATE__, kPlatform, Machine::kProtocolVersion);
    std::printf("%s", line.c_str());
    const string bin = text(Kw::BIN);
    if (!bin.empty()) runVersion(bin + "/Tarv_region_mgr");
    // Settings that are empty are passed over by runVersion.
    for (Kw k : {Kw::RESOURCE_MGR, Kw::SCHEDD, Kw::STARTD, Kw::STARTER, Kw::KBDD}) runVersion(text(k));
    if (versionMode_ == 1) {
        runVersion(text(Kw::NEGOTIATOR));
        // Tested only now, so the daemons' versions have been printed even if the commands cannot
        // be found.
        if (bin.empty()) {
            dprintfx(D::ALWAYS, "BIN not specified in config file; version option cannot complete.\n");
            exit(1);
        }
        for (const char *command : kCommands) runVersion(bin + "/" + command);
        exit(0);
    }
    const string dir = text(Kw::RESOURCE_MGR_COMMANDS);
    struct stat st {};
    // An empty setting and a path that does not exist are treated alike and give exit status 1.
    if (dir.empty() || stat(dir.c_str(), &st) != 0) {
        dprintfx(D::ALWAYS, "%s does not exist; version option cannot complete.\n", dir.c_str());
        exit(1);
    }
    for (const char *command : kResMgrCommands) runVersion(dir + "/" + command);
    exit(0);
}

// Sets differ to true on a mismatch and otherwise leaves it alone, so the caller must start it at
// false.
void Master::compareVersionFiles(bool &differ) {
    std::string scheduler, resmgr;
    // If either first line cannot be read there is nothing to compare, and the start is not
    // prevented.
    if (!firstLine(text(Kw::SCHEDULER_VERSION_FILE), scheduler) ||
        !firstLine(text(Kw::RESOURCE_MGR_VERSION_FILE), resmgr))
        return;
    // The lines are compared as plain text; which version is newer plays no part.
    if (scheduler == resmgr) return;
    dprintfx(D::ALWAYS, 1, 8,
             "Tarvex cannot start because different versions of the scheduler and resource manager are installed on this machine:\n\tScheduler version = %1$s\tResource manager version = %2$s",
             scheduler.c_str(), resmgr.c_str());
    differ = true;
}

// Called once for each port in use and then with "final". The static flag lasts between calls, so
// the two introductory messages appear once, above the first entry.
void Master::give_startup_errors(const char *name, int port) {
    static bool first = true;
    if (first) {
        first = false;
        dprintfx(D::ALWAYS, 21, 5,
                 "Tarvex daemons are already running on this machine or the ports they require are already in use.\n");
        dprintfx(D::ALWAYS, 21, 6,
                 "The following daemons must be killed, or the corresponding ports made available, before startup can continue:\n");
    }
    // "final" is no daemon's name but the signal to close the list. The port is not used then, and
    // the call does not return.
    if (std::strcmp(name, "final") == 0) {
        dprintfx(D::ALWAYS, 21, 7, "Tarvex not started.\n");
        exit(1);
    }
    dprintfx(D::ALWAYS, "\t%s, port %d\n", name, port);
}
