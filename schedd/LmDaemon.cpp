/*
 * Runs the daemon's life from construction through configuration and start-up to reconfiguration
 * and the way into shutdown. The constructor publishes the object and makes the queue to the
 * central manager; config loads the parameters and creates the three queue files; startThreads
 * reads those queues back, opens the listeners and reports to the managers. That order matters, as
 * each stage uses what the one before has made. SIGHUP runs init_params again, so whatever it sets
 * must bear being set twice. Ports, paths and log settings are looked up through clusterInt and
 * clusterText when asked for, with few copies kept.
 */
#include "schedd/LmDaemon.h"

#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/Connection.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/sync/Thread.h"
#include "schedd/FairShareHashtable.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddModel.h"
#include "schedd/commands/CMtimeoutOutbound.h"
#include "schedd/commands/ScheddCommandTable.h"

LmDaemon *LmDaemon::theLmDaemon = nullptr;

namespace {
constexpr const char *kScheddService = "Tarv_schedd";
constexpr const char *kScheddStatusService = "Tarv_schedd_status";
constexpr const char *kNegotiatorService = "Tarv_negotiator";
constexpr const char *kScheddName = "Tarv_schedd";
constexpr const char *kScheddDceName = "Tarv_schedd/dce";
constexpr uint64_t kRefTrace = 0x200000000ULL;
constexpr uint64_t kNetworks = 0x80000000000ULL;
}  // namespace

// theLmDaemon is set first, so code reached from the rest of the constructor can already find the
// daemon, though cmQueue_ is still null until it is made below.
LmDaemon::LmDaemon(int kind) : ZqNetProcess(kind) {
    theLmDaemon = this;
    installScheddModel();
    cmQueue_ = new CMStreamQueue(cmSilence());
    cmQueue_->setTargetKind(ZQ_ROUTE_CM);
    // The daemon's own reference to the queue is taken inside this argument list. Removing the
    // trace would remove the reference too, and the destructor would then drop one that was not
    // taken.
    dprintfx(kRefTrace, "%s: Machine Queue %s reference count incremented to %d\n",
             "MachineQueue::MachineQueue(const char*, int, SocketType)",
             cmQueue_->identity().c_str(), cmQueue_->get_ref(nullptr));
    cmQueue_->initQueue();
    // Kept for the process's life: queue threads that send it may still
    // run at exit.
    fairShareTable_ = new FairShareHashtable("globalScheddFairShareHashtable");
    RemoteJobInboundTransaction::InboundRemoteJobList::init();
}

LmDaemon::~LmDaemon() {
    // Worked out before the release, because the queue may be gone once rel_ref returns; for the
    // same reason the trace comes first.
    int left = cmQueue_->refCount() - 1;
    dprintfx(D::LOCKS, "%s: Machine Queue %s reference count decremented to %d\n",
             "virtual LmDaemon::~LmDaemon()", cmQueue_->identity().c_str(), left);
    cmQueue_->rel_ref(nullptr);
    statusListener_.cancel();
    statusListener_.close();
    // Cleared only when it still points here, so that a daemon constructed later keeps its place.
    if (theLmDaemon == this) theLmDaemon = nullptr;
}

// Orders the reservation tree by id. Entries are reservations but keys are strings, so a search
// must pass a string pointer, and the id of an entry must not change while it is in the tree.
int LmDaemon::reservation_id_compare(void *element, void *key) {
    return strcmpx(static_cast<Reservation *>(element)->id().c_str(),
                   static_cast<string *>(key)->c_str());
}

// A nonzero answer of the base class is passed on before any command is registered. A command
// count other than the expected one gives 1, so a table with a missing command is not accepted.
int LmDaemon::initialize(int argc, char **argv) {
    int rc = ZqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    return registerScheddCommands() == kScheddCommandCount ? 0 : 1;
}

// init_params comes first because SPOOL is read from the configuration it puts in force.
void LmDaemon::config() {
    init_params();
    spool_ = string(clusterText(Kw::SPOOL).c_str());
    // Each failure is fatal: a daemon without its queues would lose jobs.
    struct {
        ZqError *(LmDaemon::*create)();
        const char *format;
    } queues[] = {{&LmDaemon::createReservationQueue, "RES: %s\n"},
                  {&LmDaemon::createJobQueue, "%s\n"},
                  {&LmDaemon::createFairShareQueue, "%s\n"}};
    // The queues are created in the order listed and the first error ends the loop. Each format
    // must take exactly one string, the error's explanation.
    for (const auto &q : queues) {
        ZqError *error = (this->*q.create)();
        if (!error) continue;
        dprintfx(D::ALWAYS, q.format, error->explain().c_str());
        delete error;
        // This is the member exit, not the C library's: it stores the status and goes through the
        // daemon's shutdown.
        exit(1);
    }
    dprintfx(D::ALWAYS, "************************************************\n");
    dprintfx(D::ALWAYS, "**          TARV_SCHEDD STARTING UP          **\n");
    dprintfx(D::ALWAYS, "************************************************\n");
    dprintfx(D::ALWAYS, "\n");
}

// Runs at start-up and again at each SIGHUP, there with the configuration semaphore held by
// handleSighup.
void LmDaemon::init_params() {
    readConfiguration("void LmDaemon::readConfiguration()");
    ZqNetProcess::init_params();
    if (ZqConfig::global_config_count > 1) {
        ZqConfig *current = ZqConfig::current();
        MasterConfig *master = current ? current->masterConfig() : nullptr;
        if (master && master->has(MasterConfig::DATABASE)) reinitDBConnectionPool(*master);
        requestRemoteCMContacts();
    }
    if (ZqConfig *current = ZqConfig::current()) current->print_SCHEDD_btree_info();
    readAccountingFlags();
    // On, with the configured interval, until the central manager answers
    // with its own.
    fairShareInterval_ = static_cast<int>(clusterInt(Kw::FAIR_SHARE_INTERVAL, 168));
    // An interval of 0 or less turns fair share off. At a SIGHUP this also replaces an interval
    // taken from the central manager in the meantime.
    fairShareOn_ = fairShareInterval_ > 0;
    ZqCluster *c = cluster();
    // An unset keyword passes an empty string, so that a mail program removed from the
    // configuration does not stay in force.
    LocalMailer::setMailProgram(c && c->isSet(Kw::MAIL_PROGRAM) ? c->stringValue(Kw::MAIL_PROGRAM)
                                                                 : string());
    const std::vector<string> none;
    const std::vector<string> &cms = c ? c->centralManagers() : none;
    const std::vector<string> &rms = c ? c->resourceManagers() : none;
    setCentralManagerTimeout(heartbeatTimeout(clusterInt(Kw::CENTRAL_MANAGER_HEARTBEAT_INTERVAL, 0),
                                              clusterInt(Kw::CENTRAL_MANAGER_TIMEOUT, 0)));
    // Only the first manager of the list counts. It is compared with the present one, so that a
    // reconfiguration that leaves it alone does not set off a change of manager; the resource
    // manager is treated alike.
    if (!cms.empty() && !(cms[0] == centralManager())) cmChange(cms[0]);
    if (!rms.empty() && !(rms[0] == resourceManager())) resdChange(rms[0]);
}

// The constructor makes the queue before its port is known. negotiatorPort reads the
// configuration, so one must be in force by now; without it the port is 0.
void LmDaemon::init_queues() {
    ZqNetProcess::init_queues();
    cmQueue_->setQueueParameters(kNegotiatorService, negotiatorPort(), ZQ_SOCKET_STREAM);
}

void LmDaemon::set_sigs() {
    for (int sig : {SIGQUIT, SIGINT, SIGTERM, SIGHUP}) registerSignal(sig);
    // SIGPIPE is ignored by the frame's signal set-up.
}

// Reservations and jobs are read back before a listener opens, so that no client is served from a
// half-filled registry. The managers are told last, when the daemon can already take their
// answers.
void LmDaemon::startThreads() {
    readReservationQueue();
    readJobQueue();
    // Held for writing from attaching the queue to the end of the read, so that other threads
    // taking the lock do not see a partly loaded table.
    fairShareTable_->lockForWrite("void LmDaemon::startThreads()");
    fairShareTable_->setQueue(fairShareQueue_);
    dprintfx(0x2000000000ULL, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(fairShareQueue_)),
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(&fairShareQueue_)));
    fairShareTable_->readFairShareQueue();
    fairShareTable_->unlock("void LmDaemon::startThreads()");
    // Any local user may submit; the socket proves who.
    unixListener().mode = 0666;
    // The test stops at the first failure: when the stream listener does not start, the other two
    // are not tried, and the daemon ends with status 1.
    if (startStreamConnectionThread() < 0 || startStatusConnectionThread() < 0 ||
        enableUnixConnection() < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to start the listeners.\n", myName());
        terminate(1);
    }
    init_wakeup_timers();
    requestRemoteCMContacts();
    Thread::synchronize();
    dprintfx(D::ALWAYS, "%s: Listening on stream port %d and status port %d.\n", myName(),
             streamListener().port(), statusListener_.port());
    // The managers learn that this daemon has (re)started.
    resetCM();
    resetResMgr();
}

// statusListenerState_ begins at 1 and becomes 0 only when the thread has started; after a failure
// it keeps its value and the negative code goes to the caller.
int LmDaemon::startStatusConnectionThread() {
    statusListener_.setPort(static_cast<int>(clusterInt(Kw::SCHEDD_STATUS_PORT, 9606)));
    statusListener_.setService(kScheddStatusService);
    statusListener_.address = netprocessAddress();
    int rc = startStreamConnectionThread(&statusListener_);
    if (rc >= 0) statusListenerState_ = 0;
    return rc;
}

ZqCluster *LmDaemon::cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The fallback answers only when no cluster is in force. With a cluster the result is what
// intValue gives, even for a keyword nobody set: the 9605 of netprocessStreamPort, for example, is
// used only without a cluster.
int64_t LmDaemon::clusterInt(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

string LmDaemon::clusterText(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : string();
}

const char *LmDaemon::netprocessService() { return kScheddService; }
const char *LmDaemon::netprocessUnixPath() {
    // The path is kept once found, so a later change of COMM does not move the socket of a running
    // daemon. While no directory is known the result stays empty and the next call tries again.
    // The pointer returned points into unixPath_.
    if (unixPath_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) dir = clusterText(Kw::COMM);
        if (dir.empty()) dir = spool_;
        if (!dir.empty()) unixPath_ = dir + "/.schedd_sun";
    }
    return unixPath_.c_str();
}
int LmDaemon::netprocessStreamPort() {
    return static_cast<int>(clusterInt(Kw::SCHEDD_STREAM_PORT, 9605));
}
const char *LmDaemon::myName() { return kScheddName; }
const char *LmDaemon::myDCEName() { return kScheddDceName; }
void LmDaemon::form_logfilename(string &name) { name = clusterText(Kw::SCHEDD_LOG); }
// ALWAYS is added whatever SCHEDD_DEBUG says, so a setting of 0 still logs start-up and failures.
uint64_t LmDaemon::get_debugflags() {
    return static_cast<uint64_t>(clusterInt(Kw::SCHEDD_DEBUG, 0)) | D::ALWAYS;
}
long LmDaemon::get_max_log_size() { return static_cast<long>(clusterInt(Kw::MAX_SCHEDD_LOG, 0)); }
int LmDaemon::get_max_logbuffer_size() {
    return static_cast<int>(clusterInt(Kw::SCHEDD_LOG_BUFFER, 0));
}
int LmDaemon::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::SCHEDD_TRUNC_LOG_ON_OPEN, 0));
}
int LmDaemon::negotiatorPort() {
    return static_cast<int>(clusterInt(Kw::NEGOTIATOR_STREAM_PORT, 0));
}
int LmDaemon::collectorPort() { return static_cast<int>(clusterInt(Kw::COLLECTOR_DGRAM_PORT, 0)); }
int LmDaemon::resourceManagerPort() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_PORT, 9618));
}

// Answers the port of another daemon by its route kind. This daemon takes no datagrams, hence 0
// for its own kind; kinds not listed are left to the base class.
int LmDaemon::daemonPort(int routeKind, SocketType type) {
    const bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_SCHEDD: return dgram ? 0 : netprocessStreamPort();
        case ZQ_ROUTE_MASTER:
            return static_cast<int>(dgram ? clusterInt(Kw::MASTER_DGRAM_PORT, 9617)
                                          : clusterInt(Kw::MASTER_STREAM_PORT, 9616));
        case ZQ_ROUTE_STARTD:
            return static_cast<int>(dgram ? clusterInt(Kw::STARTD_DGRAM_PORT, 9615)
                                          : clusterInt(Kw::STARTD_STREAM_PORT, 9611));
        default: return ZqNetProcess::daemonPort(routeKind, type);
    }
}

void LmDaemon::drainNegotiator() {
    ZqNetProcess::drainNegotiator();
    cmQueue_->drain();
}

// Must release both queues that drainNegotiator held; one left blocked would keep its reports
// back.
void LmDaemon::unBlockNegotiator() {
    negotiatorQueue().unBlockQueue();
    cmQueue_->unBlockQueue();
}

// The own queue goes to centralManager(), asked after the base class has done its reset, and not
// to host directly.
void LmDaemon::reset_cm_queues(const string &host) {
    ZqNetProcess::reset_cm_queues(host);
    cmQueue_->reset(centralManager());
}

void LmDaemon::cmRecovery(const string &cm, int seconds) {
    // The lambda holds cm by reference, so it must be run before this call returns and must not be
    // stored. It makes the transaction only if it is called.
    tellMasterCmSilent(cm, seconds, [this, &cm] {
        return new ScheddCMtimeoutOutboundTransaction(cm, cmTimeoutsWaiting_);
    });
}

int LmDaemon::switchTableIndex() {
    static const char *const label = "virtual int LmDaemon::switchTableIndex()";
    dprintfx(D::LOCKS, "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             label, label, switchTableLock_.state(), switchTableLock_.sharedCount());
    switchTableLock_.p();
    dprintfx(D::LOCKS, "%s : Got %s write lock.  state = %s, %d shared locks\n", label, label,
             switchTableLock_.state(), switchTableLock_.sharedCount());
    // Read and raised under the write lock, so that two threads cannot get the same number: the
    // first caller gets 0, the next 1. The local copy is returned because the member may change as
    // soon as the lock is released.
    int index = switchTableIndex_++;
    dprintfx(D::LOCKS, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", label,
             label, switchTableLock_.state(), switchTableLock_.sharedCount());
    switchTableLock_.v();
    return index;
}

// SIGINT, SIGQUIT and SIGTERM differ only in their log line. They leave exitStatus_ as it is,
// which is 0 unless exit has stored another value.
void LmDaemon::handleSigint() {
    dprintfx(D::JOBFLOW, "SIGINT occurred, exiting.\n");
    shutdown();
}

void LmDaemon::handleSigquit() {
    dprintfx(D::JOBFLOW, "SIGQUIT occurred, exiting.\n");
    shutdown();
}

void LmDaemon::handleSigterm() {
    dprintfx(D::JOBFLOW, "SIGTERM occurred, exiting.\n");
    shutdown();
}

// The configuration semaphore is held from the reading to the last step, so others who take it do
// not meet half-changed settings. The timers are rearmed after init_params because their periods
// come from the new configuration.
void LmDaemon::handleSighup() {
    static const char *const label = "virtual void LmDaemon::handleSighup()";
    dprintfx(D::JOBFLOW, "SIGHUP occurred. Rereading configuration files.\n");
    SemaphoreConfig::p(label);
    init_params();
    print_Reservation(dumpPath("/tmp/SCHEDD.ZqReservation").c_str());
    print_Step(dumpPath("/tmp/SCHEDD.ZqStep").c_str());
    rearmWakeupTimers();
    // Back to the value it has at construction, so a count found under the old configuration is
    // not used further.
    numberOfNetworks_ = -1;
    dprintfx(kNetworks, "QEL: %s: set number_of_networks = -1 at reconfig\n", label);
    SemaphoreConfig::v(label);
}

// Keeps the file name and changes the directory: with the variable set to /var/dumps,
// /tmp/SCHEDD.ZqStep becomes /var/dumps/SCHEDD.ZqStep. An unset or empty variable leaves the path
// alone. base begins at the last slash, which serves as the separator.
string LmDaemon::dumpPath(const char *path) {
    const char *dir = std::getenv("TARV_SCHEDD_DUMP_DIR");
    if (!dir || !*dir) return string(path);
    const char *base = std::strrchr(path, '/');
    return string(dir) + (base ? base : path);
}

void LmDaemon::exit(int status) {
    // Stored first, since shutdown does not return.
    exitStatus_ = status;
    shutdown();
}

// Only notes the request; doISendResetCM lets another thread see it. Asking twice before it is
// seen leaves one request. The resource manager has the same pair with its own flag and lock.
void LmDaemon::pleaseSendResetCM() {
    SemaphoreWriteGuard guard(resetCMLock_);
    resetCM_ = 1;
}

void LmDaemon::pleaseSendResetResmgr() {
    SemaphoreWriteGuard guard(resetResmgrLock_);
    resetResmgr_ = 1;
}

bool LmDaemon::doISendResetCM() {
    SemaphoreReadGuard guard(resetCMLock_);
    return resetCM_ != 0;
}

bool LmDaemon::doISendResetResmgr() {
    SemaphoreReadGuard guard(resetResmgrLock_);
    return resetResmgr_ != 0;
}

// Does nothing without a multicluster; with one it only logs. The reference that comes with
// getMCluster has to be dropped at the end, or each reconfiguration would leave one more behind.
void LmDaemon::requestRemoteCMContacts() {
    ZqCluster *c = cluster();
    ZqMCluster *mc = c ? c->getMCluster() : nullptr;
    if (!mc) return;
    dprintfx(D::MULTICLUSTER, "%s: Multicluster contacts are not requested by this daemon.\n",
             "void LmDaemon::requestRemoteCMContacts()");
    mc->rel_ref("void LmDaemon::requestRemoteCMContacts()");
}
