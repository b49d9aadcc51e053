/*
 * Brings the master process up, from the root check and the command line to open listeners and
 * running daemons, and supplies the ports, paths and log settings the process asks for on the way.
 * main hands over to the base class; initialize splits the options between the frame and the
 * master and then registers the commands. Port numbers and log settings are read from the current
 * cluster configuration at each call, so they follow a reconfiguration, while the communication
 * directory and the socket path are kept once found. startThreads and handleOpenReturn share
 * listeningCount_ under listeningLock_: the daemons are started after it has dropped to zero.
 */
#include "master/Master.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "master/ActiveScheddList.h"
#include "master/ConfigDatabase.h"
#include "master/commands/MasterCommandTable.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/ErrorLog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Access.h"
#include "runtime/sync/Thread.h"

Master *Master::theMaster = nullptr;
int Master::background = 1;
bool Master::forked = false;
pid_t Master::parent = 0;
int Master::quietmode = 0;

namespace {
constexpr const char *kRelease = "1.0.0";
constexpr const char *kBuildLevel = "0";
constexpr const char *kPlatform = "Linux";

// The fallback applies only while there is no configuration or no cluster in it. Once a cluster
// exists its intValue answers alone, even for a keyword the administrator left out.
int64_t clusterInt(Kw keyword, int64_t fallback) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    return c ? c->intValue(keyword) : fallback;
}
}  // namespace

// theMaster is null before a Master is constructed and after it is destroyed, so a tick outside
// that span does nothing.
void RestartTimer::do_action() {
    dprintfx(D::GENERAL, "Entering RestartTimer::IntervalAction \n");
    if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

// Constructor and destructor are defined here, where ActiveScheddList is a complete type: the
// header only declares it, and unique_ptr needs the full class to delete it.
Master::Master() : ZqNetProcess(1), activeSchedds_(std::make_unique<ActiveScheddList>()) {
    theMaster = this;
}

// The timers stop before theMaster is cleared and the members go, because a restart tick works on
// the master through that pointer. The pointer is cleared only if it still names this object.
Master::~Master() {
    restartTimer_.stop();
    scheddHostTimer_.stop();
    if (theMaster == this) theMaster = nullptr;
}

int Master::main(int argc, char **argv) {
    // Root as either the real or the effective user is enough. Started by user 500 from a
    // set-user-id root binary, getuid gives 500 and geteuid 0, and the start goes on.
    if (getuid() != 0 && geteuid() != 0) {
        dprintfx(D::ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
                 myName());
        QVD_ERROR_LOG(ErrorLogId::kError, "%s owner must be root, and set-user-id bit set. Exiting.",
                      argc > 0 && argv[0] ? argv[0] : myName());
        terminate(1);
    }
    return NetProcess::main(argc, argv);
}

// Callers rely on this not returning: initialize reads a[1] right after calling it for a null
// argument. The exit called here is the member Master::exit, not the library function.
void Master::usage() {
    dprintfx(D::ALWAYS, 21, 4, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", baseName_.c_str());
    exit(1);
}

// Sorts the options into those the frame must see, collected in frameArgs, and those kept as
// members here. Returns 0 on success; a frame error is passed back before any command is
// registered.
int Master::initialize(int argc, char **argv) {
    dprintfx(D::GENERAL, "Entering Master::initialize\n");
    argv0_ = argc > 0 && argv[0] ? argv[0] : myName();
    const char *slash = std::strrchr(argv0_.c_str(), '/');
    baseName_ = slash ? slash + 1 : argv0_.c_str();
    // The limit counts the program name and the directory after -C. "-C dir -f -n -t" makes argc 6
    // and is accepted; one more option makes 7 and ends in usage.
    if (argc > 6) usage();
    // The frame reads -f and -C with its directory; the rest are ours (-c
    // here checks the configuration, it names no directory).
    std::vector<char *> frameArgs{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (!a || a[0] != '-') usage();
        switch (a[1]) {
            case 'f': frameArgs.push_back(const_cast<char *>("-f")); break;
            case 'n': ++noDaemons_; break;
            case 't': ++keepStderr_; break;
            case 'd': passDrained_ = true; break;
            case 'q': quietmode = 1; break;
            // Set when restart_master has run the program again: recycle passes -r as the sole
            // argument.
            case 'r': ++recycled_; break;
            case 'C':
                if (i + 1 >= argc) usage();
                frameArgs.push_back(const_cast<char *>("-C"));
                // Stepping i here consumes the directory, so the loop does not test it for a
                // leading dash.
                frameArgs.push_back(argv[++i]);
                break;
            case 'c': {
                ConfigReport report;
                // Dynamic adapters are switched on just for this trial reload and off again before
                // the result is judged.
                set_dynamic_adapters();
                int rc = ZqConfig::reload(new ZqConfig, report);
                clear_dynamic_adapters();
                for (const ConfigReport::Entry &e : report.entries())
                    dprintfx(D::ALWAYS, "%s: %s\n", e.file.c_str(), e.text.c_str());
                // A refused configuration is no successful check.
                exit(rc < 0 || report.refused() ? 1 : 0);
                break;
            }
            case 'v':
                std::printf(Catalog::format(1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n"),
                            baseName_.c_str(), kRelease, kBuildLevel, __DATE__, kPlatform,
                            Machine::kProtocolVersion);
                std::fflush(stdout);
                exit(0);
                break;
            case 'V': versionMode_ = 1; break;
            case 'E': versionMode_ = 2; break;
            default: usage();
        }
    }
    int rc = ZqNetProcess::initialize(static_cast<int>(frameArgs.size()), frameArgs.data());
    if (rc != 0) return rc;
    // A count other than the expected one means some command was not registered, and the start
    // fails with 1.
    return registerMasterCommands() == kMasterCommandCount ? 0 : 1;
}

void Master::config() {
    dprintfx(D::GENERAL, "Entering Master::config\n");
    init_environ();
    init_params();
}

void Master::init_environ() {
    // The daemons inherit this environment: PATH stays, or a default one
    // is added.
    static std::vector<std::string> entries;
    static std::vector<char *> pointers;
    entries.clear();
    bool path = false;
    for (char **e = environ; e && *e; ++e) {
        entries.emplace_back(*e);
        if (std::strncmp(*e, "PATH", 4) == 0) path = true;
    }
    if (!path) entries.emplace_back("PATH=/bin:/usr/bin:/usr/ucb:/etc:/usr/etc");
    pointers.clear();
    dprintfx(D::GENERAL, "New environment\n");
    for (std::string &entry : entries) {
        dprintfx(D::GENERAL, "%s\n", entry.c_str());
        pointers.push_back(entry.data());
    }
    // The list must end in a null pointer, since readers of environ, the loop above among them,
    // stop there.
    pointers.push_back(nullptr);
    environ = pointers.data();
}

// Messages go to standard error first, and with -t they stay there: the return skips both the log
// file and the closing of descriptor 2.
void Master::init_printer(int level) {
    write_to_stderr();
    if (keepStderr_) return;
    ZqNetProcess::init_printer(level);
    // Standard error goes only once the log file has taken over: without
    // one, the messages (a missing MASTER_LOG among them) stay visible.
    if (reconfigCount_ == 0 && !logFileName().empty()) {
        close(2);
        int fd = open("/dev/null", O_RDWR);
        // open returns the lowest free descriptor, normally the 2 just closed, and then nothing is
        // left to do. If 0 was free, fd is 0 and has to be copied to 2 and closed.
        if (fd >= 0 && fd != 2) {
            dup2(fd, 2);
            close(fd);
        }
    }
}

int Master::netprocessStreamPort() {
    return static_cast<int>(clusterInt(Kw::MASTER_STREAM_PORT, 9616));
}

int Master::netprocessDgramPort() {
    return static_cast<int>(clusterInt(Kw::MASTER_DGRAM_PORT, 9617));
}

// The returned pointer refers to unixPath_, so it lives as long as that member is unchanged. The
// first call can end the process, because commDirectory does so on a refused directory.
const char *Master::netprocessUnixPath() {
    if (unixPath_.empty()) {
        const string dir = commDirectory();
        if (!dir.empty()) unixPath_ = dir + "/.master_sun";
    }
    return unixPath_.c_str();
}

// Kinds for which only a stream port is configured here answer 0 to a datagram request instead of
// handing out the stream port. Kinds not listed are left to the base class.
int Master::daemonPort(int routeKind, SocketType type) {
    const bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_MASTER: return dgram ? netprocessDgramPort() : netprocessStreamPort();
        case ZQ_ROUTE_SCHEDD:
            return dgram ? 0 : static_cast<int>(clusterInt(Kw::SCHEDD_STREAM_PORT, 9605));
        case ZQ_ROUTE_STARTD:
            return static_cast<int>(dgram ? clusterInt(Kw::STARTD_DGRAM_PORT, 9615)
                                          : clusterInt(Kw::STARTD_STREAM_PORT, 9611));
        case ZQ_ROUTE_RESMGR: return dgram ? 0 : resourceManagerPort();
        case ZQ_ROUTE_REGMGR: return dgram ? 0 : regionalManagerPort();
        default: return ZqNetProcess::daemonPort(routeKind, type);
    }
}

int Master::negotiatorPort() {
    return static_cast<int>(clusterInt(Kw::NEGOTIATOR_STREAM_PORT, 9614));
}
int Master::collectorPort() { return static_cast<int>(clusterInt(Kw::COLLECTOR_DGRAM_PORT, 9613)); }
int Master::resourceManagerPort() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_PORT, 9618));
}
int Master::regionalManagerPort() {
    return static_cast<int>(clusterInt(Kw::REGION_MGR_PORT, 9680));
}

void Master::form_logfilename(string &name) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    name = c ? c->stringValue(Kw::MASTER_LOG) : string();
}

uint64_t Master::get_debugflags() {
    // D::ALWAYS is added to whatever is configured, so MASTER_DEBUG cannot silence those messages.
    return static_cast<uint64_t>(clusterInt(Kw::MASTER_DEBUG, 0)) | D::ALWAYS;
}
long Master::get_max_log_size() { return static_cast<long>(clusterInt(Kw::MAX_MASTER_LOG, 0)); }
// A value of 0 or less means no buffer; sendDumplogsCommand then reports it as disabled.
int Master::get_max_logbuffer_size() {
    return static_cast<int>(clusterInt(Kw::MASTER_LOG_BUFFER, 0));
}
int Master::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::MASTER_TRUNC_LOG_ON_OPEN, 0));
}

// Compares the names first and needs the configuration only when they differ. Two different names
// still match when both lead to the same machine stanza.
bool Master::isThisMachine(const string &name) {
    if (name.empty()) return false;
    const string here = Socket::localHostName();
    if (Machine::nameCompare(name, here) == 0) return true;
    ZqConfig *config = ZqConfig::current();
    if (!config) return false;
    static const char *const label = "static bool Master::isThisMachine(const string&)";
    ZqMachineStanza *named = config->findMachine(name);
    ZqMachineStanza *local = config->findMachine(here);
    // The pointers are compared while both references are held. Two names without a stanza give
    // two nulls, which must not count as equal, hence the test of named.
    const bool same = named && named == local;
    if (named) named->rel_ref(label);
    if (local) local->rel_ref(label);
    return same;
}

string Master::commDirectory() {
    if (!comm_.empty()) return comm_;
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    const string dir = c ? c->stringValue(Kw::COMM) : string();
    for (int mode : {F_OK, R_OK, W_OK, X_OK}) {
        if (zq_accessx(dir.c_str(), mode, Access::ALL_USERS) == 0) continue;
        // errno is saved at once, as the calls that build the message may overwrite it.
        const int err = errno;
        const string host = Socket::localHostName();
        string text, line;
        dprintfToBuf(line, D::ALWAYS,
                     "Access is not permitted for all users to the communication directory %s specified by the COMM configuration keyword. errno=%d [%s]\n",
                     dir.c_str(), err, std::strerror(err));
        text += line;
        dprintfToBuf(line, D::ALWAYS,
                     "Tarvex daemons cannot run on %s with this communication directory access problem.\n",
                     host.c_str());
        text += line;
        dprintfToBuf(line, D::ALWAYS,
                     "The \"COMM\" keyword in the configuration file must be changed on %s\n",
                     host.c_str());
        text += line;
        dprintfx(D::ALWAYS, "%s", text.c_str());
        dprintfx(D::ALWAYS, "Reporting communication directory access problem to administrators.\n");
        // The mail goes out before the exit, which does not return. With 0 lines no part of the
        // log is attached.
        mail_to_admin(Catalog::text(20, 32, "Tarvex Problem\n"), text, 0);
        exit(1);
    }
    // Stored only after all four tests have passed; later calls return it without testing again.
    comm_ = dir;
    return comm_;
}

void Master::startThreads() {
    const bool configService = ConfigDatabase::instance().inUse();
    const int listeners = configService ? 4 : 3;
    {
        std::lock_guard<std::mutex> guard(listeningLock_);
        // The count is set before any listener starts. Otherwise an early report would find 0, be
        // dropped by handleOpenReturn, and the wait below would never end.
        listeningCount_ = listeners;
    }
    dprintfx(D::LOCKS,
             "LOCK: (%s) Initialized lock listening_count as held for read by %d readers.  Current state is %s, %d shared locks\n",
             "virtual void Master::startThreads()", listeners, "Shared Lock", listeners);
    // A listener that could not be started will not report itself, so its failure is reported here
    // in its place. Without that the count would stay above zero.
    if (startStreamConnectionThread() < 0) handleOpenReturn(1);
    if (configService && startConfigConnectionThread() < 0) handleOpenReturn(1);
    if (startDgramConnectionThread() < 0) handleOpenReturn(1);
    // Any local user may connect: the socket proves who it is.
    unixListener().mode = 0666;
    if (enableUnixConnection() < 0) handleOpenReturn(1);
    {
        std::unique_lock<std::mutex> guard(listeningLock_);
        // The condition is tested before sleeping, so reports that came in earlier are not missed.
        listeningDone_.wait(guard, [this] { return listeningCount_ == 0; });
    }
    // After a failed opening the shutdown has already been requested, and moveDaemons then starts
    // no daemon.
    moveDaemons();
    Thread::synchronize();
}

// Takes one listener off the count, whether it opened or failed. A failure also requests a
// shutdown, but only after the waiter is woken and the lock released.
void Master::handleOpenReturn(int failed) {
    {
        std::lock_guard<std::mutex> guard(listeningLock_);
        // The count stays at 0 when a report comes that nobody waits for.
        if (listeningCount_ > 0) --listeningCount_;
    }
    listeningDone_.notify_all();
    if (failed) requestShutdown(1);
}
