/*
 * Runs a compute node's job-starting daemon on top of ZqNetProcess, which supplies the sockets,
 * logging and configuration loading. initialize() splits the command line between the frame and
 * this class. config() then installs the object factories, reads and checks the configuration and
 * prepares the execute directory and environment, and startThreads() opens the listeners and fills
 * the starter pool. startThreads() relies on the machine name, region and pool limits that
 * init_params() stored, so config() has to come first. The many small keyword getters read the
 * current cluster configuration at each call, while the machine name, the region and the pool
 * limits are copies kept under their own locks.
 */
#include "startd/Startd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/base/Catalog.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/model/Status.h"
#include "runtime/net/Socket.h"
#include "runtime/net/StarterSockets.h"
#include "runtime/process/Fatal.h"
#include "runtime/store/BackgroundClose.h"
#include "runtime/store/SpareFiles.h"
#include "runtime/sync/Thread.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"
#include "startd/StarterProcess.h"
#include "startd/commands/SendAllAdaptersOutbound.h"
#include "startd/commands/StartOrders.h"
#include "startd/commands/TreeJobCommands.h"
#include "startd/commands/StartdCommandTable.h"

extern char **environ;

// Points at the instance constructed last; the destructor clears it only if it still names the
// object being destroyed.
Startd *Startd::theStartd = nullptr;

namespace {
constexpr const char *kStartdService = "Tarv_startd";
constexpr const char *kStartdName = "Tarv_startd";
constexpr const char *kStartdDceName = "Tarv_startd/dce";
constexpr const char *kUnixDgramFileName = ".startd_dgram_sun";
constexpr const char *kBuildLevel = "0";
constexpr const char *kOsLabel = "Linux";
constexpr uint64_t kConfigFlag = 0x100000;
constexpr uint64_t kDaemonFlag = 0x20000;
}  // namespace

Startd::Startd(int kind) : ZqNetProcess(kind) {
    theStartd = this;
}

// Timers are cancelled first, while the pointer is still set, so that timer code going through
// theStartd does not meet a null during the cancel.
Startd::~Startd() {
    cancelAllTimers();
    if (theStartd == this) theStartd = nullptr;
}

int Startd::transactionOrigin() { return ZQ_ROUTE_STARTD; }

void Startd::usage() {
    std::fprintf(stderr,
                 Catalog::format(28, 41, "%1$s: Usage: %2$s [-f] [-v] [-d] [-c <directory>]\n"),
                 programName(), baseName_.c_str());
}

// Options must be exactly two characters, so a combined "-fd" or a bare "-" prints the usage and
// exits with 1. Words that do not begin with a dash are skipped. A non-zero result means start-up
// must not go on.
int Startd::initialize(int argc, char **argv) {
    const char *path = argc > 0 && argv[0] ? argv[0] : kStartdName;
    const char *slash = std::strrchr(path, '/');
    // Set before the option loop because both usage() and -v print it. For example
    // "/opt/bin/startd" gives "startd", and a path without a slash is kept whole.
    baseName_ = slash ? slash + 1 : path;
    // What the frame reads (-C, -c, -f and their values); the rest are ours.
    std::vector<char *> frameArgs{argv[0] ? argv[0] : const_cast<char *>(kStartdName)};
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || a[0] != '-') continue;
        if (std::strlen(a) != 2) {
            usage();
            std::exit(1);
        }
        switch (a[1]) {
            case 'C':
            case 'c':
                // The option is handed on together with its value, and ++i keeps that value from
                // being parsed as an option of its own. As the last word, without a value, it is
                // not forwarded.
                if (i + 1 < argc) {
                    frameArgs.push_back(argv[i]);
                    frameArgs.push_back(argv[++i]);
                }
                break;
            // Recorded in the starter table right away; config() looks at the same bit at its end
            // to log that the node starts drained.
            case 'd': starterTable_.setGlobalStatus(StarterTable::STARTD_DRAINED); break;
            case 'f': frameArgs.push_back(argv[i]); break;
            // Accepted but not acted on: its value is stepped over so that the loop does not read
            // it as another option.
            case 'i':
                if (i + 1 < argc) ++i;
                break;
            // Prints the version and leaves before the frame is initialized, so asking for it
            // opens no socket and reads no configuration.
            case 'v':
                std::printf("%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", baseName_.c_str(), kRelease,
                            kBuildLevel, __DATE__, kOsLabel, kProtocolVersion);
                std::fflush(stdout);
                std::exit(0);
            default: usage(); std::exit(1);
        }
    }
    int rc = ZqNetProcess::initialize(static_cast<int>(frameArgs.size()), frameArgs.data());
    if (rc != 0) return rc;
    // The number of registered commands must match kStartdCommandCount, so adding or removing a
    // command means changing that count too; otherwise initialize() returns 1.
    return registerStartdCommands() == kStartdCommandCount ? 0 : 1;
}

// The factory pointers are set before init_params(), so that steps, machines and orders which
// shared code allocates from then on are the startd's own variants. Installing them later could
// leave plain base objects behind.
void Startd::config() {
    Step::_allocFcn = &StartdStep::createStartdStep;
    Machine::_allocFcn = &StartdMachine::allocate;
    registerCpuInventory();
    JobStartOrder::_allocFcn = &StartdJobStartOrder::allocStartdJobStartOrder;
    HierJobCmd::_allocFcn = &StartdJobCmd::allocStartdJobCmd;
    HierMasterPort::_allocFcn = &StartdMasterPort::allocStartdMasterPort;
    // A configuration error at this point is fatal: the ZqError thrown by checkParameters() is
    // logged and the process terminates with 1.
    try {
        init_params();
    } catch (ZqError &error) {
        dprintfx(D::ALWAYS, "%s\n", error.explain().c_str());
        terminate(1);
    }
    dprintfx(D::ALWAYS, "************************************************\n");
    dprintfx(D::ALWAYS, "**          TARV_STARTD STARTING UP          **\n");
    dprintfx(D::ALWAYS, "************************************************\n");
    dprintfx(D::ALWAYS, "\n");
    // The start-up scan and the tracking set-up run before any listener
    // opens: a step a start order enters later never meets the scan.
    cleanup_execute_dir();
    init_environ();
    process_tracking_start();
    process_tracking_get_starter_list();
    if (starterTable_.globalStatus() & StarterTable::STARTD_DRAINED)
        dprintfx(D::ALWAYS, "%s: Drained at start; no step is started until it is resumed.\n",
                 myName());
}

// Loads the configuration and applies it to this process. It is written to run more than once:
// steps that belong to the first load alone are guarded, such as saving the thread state, and
// manager changes are announced only when the manager really differs.
void Startd::init_params() {
    readConfiguration("void Startd::readConfiguration()");
    ZqNetProcess::init_params();
    ZqMachineStanza *machine = localMachineStanza();
    if (!machine)
        zqexcept("This machine does not belong to any machine group.\n", "startd/Startd", 607, 1);
    {
        // Held just for the two assignments; localMachineName() and sendAllAdapters() read these
        // fields under the same lock.
        std::lock_guard<std::mutex> guard(localMachineLock_);
        localMachineName_ = machine->name();
        regionName_ = machine->region();
    }
    // Copied out of the stanza because it is needed after the stanza's reference has been released
    // further down. A machine without a group belongs to "default".
    const string group = machine->machineGroup().empty() ? string("default")
                                                         : machine->machineGroup();
    if (ZqConfig *current = ZqConfig::current()) current->print_STARTD_btree_info();
    {
        ZqCluster *c = cluster();
        LocalMailer::setMailProgram(c && c->isSet(Kw::MAIL_PROGRAM)
                                        ? c->stringValue(Kw::MAIL_PROGRAM)
                                        : string());
    }
    dprintfx(kConfigFlag, "ACTION_ON_SWITCH_TABLE_ERROR = %s\n",
             clusterText(Kw::ACTION_ON_SWITCH_TABLE_ERROR).c_str());
    // A missing or negative speed counts as 1.0, which makes limitsUnFactor() multiply by one
    // instead of turning limits into zero or negative values.
    double speed = machine->speed();
    machine_factor = speed > 0 ? static_cast<float>(speed) : 1.0f;
    // checkParameters() can throw, so the stanza's reference is released on this path too before
    // the error travels on to the caller.
    try {
        checkParameters();
        checkPrestartedStarters(*machine);
        installRunpolicy(*machine);
        if (StartdMachine *local = StartdMachine::local("void Startd::init_params()")) {
            local->setAdapters(machine->adapters());
            local->rel_ref("void Startd::init_params()");
        }
    } catch (...) {
        machine->rel_ref("void Startd::init_params()");
        throw;
    }
    machine->rel_ref("void Startd::init_params()");
    readCpuRoots();
    if (StartdMachine *local = StartdMachine::local("void Startd::init_params()")) {
        // The threads' state at start-up is what a step's end restores.
        if (!smtStateKnown_.exchange(true)) local->initSmtState();
        local->measure(static_cast<int>(time(nullptr)));
        local->reset();
        local->initState();
        local->rel_ref("void Startd::init_params()");
    }
    setMachineGroupInstance(group);
    ZqCluster *c = cluster();
    // Stands in for both lists when there is no cluster. It has to outlive the references bound to
    // it below.
    const std::vector<string> none;
    const std::vector<string> &cms = c ? c->centralManagers() : none;
    const std::vector<string> &rms = c ? c->resourceManagers() : none;
    // Only the first entry of each list is compared with the manager in use, so reordering the
    // rest triggers nothing.
    if (!cms.empty() && !(cms[0] == centralManager())) cmChange(cms[0]);
    if (!rms.empty() && !(rms[0] == resourceManager())) resdChange(rms[0]);
    init_regional_manager();
}

// Rejects a configuration the daemon cannot work with. A missing starter path or release directory
// throws on any load. An unusable prolog or epilog throws on the first load, but on later ones it
// drains the node, so that a bad edit does not bring down a running daemon.
void Startd::checkParameters() {
    ZqCluster *mailing = cluster();
    LocalMailer::setMailProgram(mailing && mailing->isSet(Kw::MAIL_PROGRAM)
                                    ? mailing->stringValue(Kw::MAIL_PROGRAM)
                                    : string());
    starter_path = clusterText(Kw::STARTER);
    if (starter_path.empty())
        throw ZqError(1, "No Starter executable specified in config file, aborting\n");
    if (clusterText(Kw::RELEASEDIR).empty())
        throw ZqError(1, "RELEASEDIR not specified in config file, aborting\n");
    // Both messages of an entry take the same three arguments in the same order: path, errno and
    // its text. New entries must keep to that.
    struct {
        Kw keyword;
        const char *kind;
        const char *atStart;
        const char *later;
    } scripts[] = {
        {Kw::JOB_PROLOG, "job_prolog",
         "Access error for prolog program, %s. errno = %d: %s, aborting.\n",
         "Access error for prolog program, %s. errno = %d: %s, draining node.\n"},
        {Kw::JOB_EPILOG, "job_epilog",
         "Access error for epilog program, %s. errno = %d: %s, aborting\n",
         "Access error for epilog program, %s. errno = %d: %s, draining node.\n"},
    };
    for (const auto &s : scripts) {
        string path = clusterText(s.keyword);
        // An unset script is allowed. access() tests with the real user id, not the effective one.
        if (path.empty() || access(path.c_str(), X_OK) == 0) continue;
        // Saved at once, since the formatting and logging calls that follow may change errno.
        int err = errno;
        if (ZqConfig::global_config_count <= 1) {
            string text = string::format(s.atStart, path.c_str(), err, strerror(err));
            throw ZqError(1, text.c_str());
        }
        // The loop goes on after a failure, so when both scripts are unusable each gets its own
        // log line and mail.
        dprintfx(D::ALWAYS, s.later, path.c_str(), err, strerror(err));
        startDrainThread(&Startd::drainStartdWithoutMail);
        PrologErrorMail(s.kind, path);
    }
}

// Brings the prestarted count into the range the pool can hold and publishes the limits. With
// maxima of 10 and 2, a configured 20 becomes 12, 5 stays 5, and -3 becomes the default 1.
void Startd::checkPrestartedStarters(ZqMachineStanza &machine) {
    int prestarted = machine.prestartedStarters();
    int most = machine.maxStarters() + machine.dstgMaxStarters();
    PoolLimits limits{machine.maxStarters(), machine.dstgMaxStarters(), prestarted};
    if (prestarted < 0) {
        limits.prestarted = 1;
        dprintfx(D::ALWAYS,
                 "Prestarted_starters value can't be negative( %d). The default(1) is used.\n",
                 prestarted);
    } else if (prestarted > most) {
        dprintfx(D::ALWAYS,
                 "Prestarted_Starters value( %d) can't be more the Max_Starters( %d) and "
                 "Dstg_Max_Starters(%d). Prestarted_Starters are set to Max_Starters + "
                 "Dstg_Max_Starters(%d).\n",
                 prestarted, machine.maxStarters(), machine.dstgMaxStarters(), most);
        limits.prestarted = most;
    }
    // The change bit is set only when the configured number was replaced, because the value in use
    // then differs from the stanza's.
    if (limits.prestarted != prestarted) markPrestartedChanged();
    // Still negative here only if the two maxima add up to less than zero, since that sum was then
    // taken as the count.
    if (limits.prestarted < 0) limits.prestarted = 0;
    // The three limits are replaced together, so poolLimits() cannot return a mix of old and new
    // values.
    std::lock_guard<std::mutex> guard(poolLimitsLock_);
    poolLimits_ = limits;
}

// The machine object is locked around the change bit, and the reference obtained from local() is
// released at the end. Without a local machine object there is nothing to mark.
void Startd::markPrestartedChanged() {
    static const char *const label = "void Startd::init_params()";
    StartdMachine *local = StartdMachine::local(label);
    if (!local) return;
    local->lock(label);
    local->setChangebit(StartdMachine::kPrestartedStartersChanged);
    local->unlock(label);
    local->rel_ref(label);
}

// Returns a copy, so callers work with one consistent set even if a new configuration arrives
// meanwhile.
Startd::PoolLimits Startd::poolLimits() {
    std::lock_guard<std::mutex> guard(poolLimitsLock_);
    return poolLimits_;
}

// Rebuilds the process environment in member storage with /etc and /usr/etc added to the search
// path: "PATH=/bin" becomes "PATH=/bin:/etc:/usr/etc". An environment without PATH gets a default
// one.
void Startd::init_environ() {
    environ_.clear();
    bool hasPath = false;
    for (char **e = environ; e && *e; ++e) {
        // Only the PATH variable itself ("PATH=..."), not PATHX or the like.
        if (std::strncmp(*e, "PATH=", 5) == 0) {
            hasPath = true;
            environ_.push_back(string::format("%s:/etc:/usr/etc", *e));
        } else {
            environ_.push_back(string(*e));
        }
    }
    if (!hasPath) environ_.push_back(string("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc"));
    environPointers_.clear();
    // Pointers are taken only once environ_ is complete, because growing the vector can move its
    // strings and leave earlier pointers dangling. From here on environ points into these two
    // members, so nothing may alter them while it is in use.
    for (string &e : environ_) environPointers_.push_back(const_cast<char *>(e.c_str()));
    // Readers of environ find its end by this null entry.
    environPointers_.push_back(nullptr);
    environ = environPointers_.data();
    dprintfx(kDaemonFlag, "New environment\n");
    for (const string &e : environ_) dprintfx(kDaemonFlag, "%s\n", e.c_str());
}

void Startd::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR2}) registerSignal(sig);
    // SIGPIPE is ignored by the frame's signal set-up.
}

void Startd::startThreads() {
    sendAllAdapters(true);
    // Only root and the administrator (starters, the keyboard daemon) may
    // reach the Unix sockets; their directory is made private.
    unixListener().peerRule = LocalPeerRule::Privileged;
    // Both peer rules are set before the sockets open, so no connection is accepted under another
    // rule.
    unixDgramListener().peerRule = LocalPeerRule::Privileged;
    // The listeners are started in this order and the first failure stops the chain. A daemon that
    // cannot be reached on all three is of no use, hence the exit.
    if (startStreamConnectionThread() < 0 || enableUnixConnection() < 0 ||
        enableUnixDgramConnection() < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to start the listeners.\n", myName());
        terminate(1);
    }
    init_wakeup_timers();
    // The pool's starters announce themselves on the Unix socket at once:
    // they are spawned once the listeners have opened their sockets.
    Thread::synchronize();
    starterTable_.startPrestartersThread();
    SpareFiles::keepIn(executeDirectory());
    // Without the closing thread replaced status files close on the
    // writer's thread, as before.
    BackgroundClose::start();
    dprintfx(D::ALWAYS, "%s: Listening on stream port %d and %s.\n", myName(),
             streamListener().port(), netprocessUnixPath());
}

// Null until a configuration has been loaded, so callers have to check it; clusterInt() and
// clusterText() do that for the getters below.
ZqCluster *Startd::cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The fallback is used only when there is no cluster at all. With a cluster loaded, intValue()
// alone decides what an unset keyword yields.
int64_t Startd::clusterInt(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

string Startd::clusterText(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : string();
}

// Looks the machine up by this host's own name. The caller owns a reference to a non-null result
// and must release it with rel_ref(), as init_params() does.
ZqMachineStanza *Startd::localMachineStanza() {
    ZqConfig *current = ZqConfig::current();
    return current ? current->findMachine(Socket::localHostName()) : nullptr;
}

const char *Startd::netprocessService() { return kStartdService; }
int Startd::netprocessStreamPort() {
    return static_cast<int>(clusterInt(Kw::STARTD_STREAM_PORT, 9611));
}
int Startd::netprocessDgramPort() {
    return static_cast<int>(clusterInt(Kw::STARTD_DGRAM_PORT, 9615));
}
// Worked out on first use and then kept. The frame's communication directory wins over the COMM
// keyword. If both are empty the path stays empty and the next call tries again. The returned
// pointer belongs to the member string.
const char *Startd::netprocessUnixPath() {
    if (unix_stream_path.empty()) {
        string comm = commDirectory();
        if (comm.empty()) comm = clusterText(Kw::COMM);
        if (!comm.empty()) unix_stream_path = StarterSockets::startdPath(comm);
    }
    return unix_stream_path.c_str();
}
// Found and kept the same way as the stream path, but the file name is joined to the starter
// socket directory here.
const char *Startd::netprocessUnixDgramPath() {
    if (unix_dgram_path.empty()) {
        string comm = commDirectory();
        if (comm.empty()) comm = clusterText(Kw::COMM);
        if (!comm.empty())
            unix_dgram_path = StarterSockets::directory(comm) + "/" + kUnixDgramFileName;
    }
    return unix_dgram_path.c_str();
}
const char *Startd::myName() { return kStartdName; }
const char *Startd::myDCEName() { return kStartdDceName; }
// The argument is ignored and the base class is given 4 instead. The starters' log has a printer
// of its own, set up with its own size limit and truncation setting.
void Startd::init_printer(int) {
    ZqNetProcess::init_printer(4);
    starter_log_printer->init(clusterText(Kw::STARTER_LOG),
                              static_cast<long>(clusterInt(Kw::MAX_STARTER_LOG, 0)),
                              clusterInt(Kw::STARTER_TRUNC_LOG_ON_OPEN, 0) != 0);
}

void Startd::form_logfilename(string &name) { name = clusterText(Kw::STARTD_LOG); }
// ALWAYS is added whatever the configuration says, so start-up banners and errors are logged even
// with a debug setting of 0.
uint64_t Startd::get_debugflags() {
    return static_cast<uint64_t>(clusterInt(Kw::STARTD_DEBUG, 0)) | D::ALWAYS;
}
long Startd::get_max_log_size() { return static_cast<long>(clusterInt(Kw::MAX_STARTD_LOG, 0)); }
int Startd::get_max_logbuffer_size() {
    return static_cast<int>(clusterInt(Kw::STARTD_LOG_BUFFER, 0));
}
int Startd::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::STARTD_TRUNC_LOG_ON_OPEN, 0));
}
int Startd::collectorPort() { return static_cast<int>(clusterInt(Kw::COLLECTOR_DGRAM_PORT, 0)); }
int Startd::resourceManagerPort() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_PORT, 9618));
}

// Gives the port for reaching another daemon. The schedd and the region manager yield 0 for
// datagrams, as only their stream ports are configured here; kinds not listed are left to the base
// class.
int Startd::daemonPort(int routeKind, SocketType type) {
    const bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_SCHEDD:
            return dgram ? 0 : static_cast<int>(clusterInt(Kw::SCHEDD_STREAM_PORT, 9605));
        case ZQ_ROUTE_STARTD: return dgram ? netprocessDgramPort() : netprocessStreamPort();
        // The master's configured ports: its notices (CMtimeout) reach it.
        case ZQ_ROUTE_MASTER:
            return static_cast<int>(dgram ? clusterInt(Kw::MASTER_DGRAM_PORT, 9617)
                                          : clusterInt(Kw::MASTER_STREAM_PORT, 9616));
        case ZQ_ROUTE_REGMGR: return dgram ? 0 : regionalManagerPort();
        default: return ZqNetProcess::daemonPort(routeKind, type);
    }
}

int Startd::regionalManagerPort() {
    return static_cast<int>(clusterInt(Kw::REGION_MGR_PORT, 9680));
}

// Scales a limit by the machine's speed. With a factor of 1.5, 100 becomes 150 and 3 becomes 4, as
// fractions are dropped. Negative values and 2147483647 pass through unscaled, so special settings
// keep their meaning. With a factor of 2.0, 2000000000 is held at 2147483647.
int Startd::limitsUnFactor(int value) const {
    if (value < 0 || value == 2147483647) return value;
    float product = static_cast<float>(value) * machine_factor;
    if (product > 2147483647.0f) return 2147483647;
    return static_cast<int>(product);
}

string Startd::executeDirectory() { return clusterText(Kw::EXECUTE); }

string Startd::starterDirectory() { return clusterText(Kw::STARTER_COREDUMP_DIR); }

string Startd::starterCommDirectory() {
    string comm = commDirectory();
    return comm.empty() ? clusterText(Kw::COMM) : comm;
}

// An empty or unknown name counts as not configured. The flag is read before the stanza's
// reference is released, since the stanza may not be used afterwards.
bool Startd::isConfiguredSchedd(const string &machine) {
    ZqConfig *current = ZqConfig::current();
    ZqMachineStanza *stanza = current && !machine.empty() ? current->findMachine(machine) : nullptr;
    if (!stanza) return false;
    bool schedd = stanza->scheddRunsHere();
    stanza->rel_ref("static bool Startd::isConfiguredSchedd(const string&)");
    return schedd;
}

bool Startd::isConfiguredStartd(const string &machine) {
    ZqConfig *current = ZqConfig::current();
    ZqMachineStanza *stanza = current && !machine.empty() ? current->findMachine(machine) : nullptr;
    if (!stanza) return false;
    bool startd = stanza->startdRunsHere();
    stanza->rel_ref("static bool Startd::isConfiguredStartd(const string&)");
    return startd;
}

// Handles the end of a starter process. One that carried work goes to the table's reaper; one from
// the pool only has its place refilled and its log cleaned.
void Startd::starterEnded(int pid, int status, bool pool) {
    if (pool) {
        // A pool starter that ended while in the pool leaves a place to fill.
        dprintfx(D::ALWAYS, "Prestarted starter process %d ended with status %d.\n", pid, status);
        // The refill is requested only if the pid was actually taken out of the pool, so an end
        // reported for a process no longer listed does not ask for another starter. The log is
        // cleaned in both cases.
        if (starterTable_.removePrestarter(pid))
            starterTable_.postPrestarters(StarterTable::POST_UPDATE);
        clean_starter_log(pid);
        return;
    }
    starterTable_.reaper(pid, status);
}

// Returns a copy made under the lock, because init_params() may assign a new name on another
// thread.
string Startd::localMachineName() {
    std::lock_guard<std::mutex> guard(localMachineLock_);
    return localMachineName_;
}

// Queues the full adapter list for the collector, the resource manager and, if a region is set,
// its manager. atStart changes only which message is logged when there is no region.
void Startd::sendAllAdapters(bool atStart) {
    // Has to stay outside the block below: localMachineName() takes localMachineLock_ itself, and
    // locking a std::mutex twice on one thread is undefined and usually hangs.
    string name = localMachineName();
    string region;
    {
        // Released before anything is queued, so the queueing calls do not run with the lock held.
        std::lock_guard<std::mutex> guard(localMachineLock_);
        region = regionName_;
    }
    queueCollector(new SendAllAdaptersOutboundTransaction(3, name));
    queueResourceManager(new SendAllAdaptersOutboundTransaction(12, name));
    if (!region.empty()) {
        queueRegionalManager(new SendAllAdaptersOutboundTransaction(11, name));
    } else if (atStart) {
        dprintfx(0x20000,
                 "%s: No previous region manager found; therefore, do not need to stop previous "
                 "region manager from monitoring. \n",
                 "virtual void Startd::startThreads()");
    } else {
        dprintfx(0x20000,
                 "%s: no region defined, so I will not send SendAllAdapter transaction to region "
                 "manager.",
                 "void Startd::do_reconfig()");
    }
}
