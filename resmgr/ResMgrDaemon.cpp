/*
 * Brings the resource manager process up, keeps its settings in step with the configuration and
 * takes it down again. config() loads the configuration, then the stored job keys and
 * registrations; startThreads() opens the listeners and announces the daemon to the registered
 * schedulers. SIGHUP leads to reconfig(), which runs init_params() again and then marks down what
 * the new settings or a fence rule out. The other three signals lead to shutdown(), which
 * announces the end and does not return. Code that visits all machines goes through MachineWalk,
 * whose references keep the records alive meanwhile.
 */
#include "resmgr/ResMgrDaemon.h"

#include <signal.h>

#include <vector>

#include "resmgr/ResMgrLocks.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/RESDnotifyOutbound.h"
#include "resmgr/commands/ResMgrCommandTable.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/AddJobRmEvent.h"
#include "runtime/model/Job.h"
#include "runtime/model/RmEvents.h"
#include "runtime/model/SchedulerRegistration.h"
#include "runtime/model/Step.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/security/CredentialPool.h"
#include "runtime/sync/Thread.h"

ResMgrDaemon *ResMgrDaemon::theResMgr = nullptr;

namespace {
constexpr const char *kService = "Tarv_resource_mgr";
constexpr const char *kName = "Tarv_resource_mgr";
constexpr const char *kUnixStreamFile = "resd_unix_stream";
constexpr int kDefaultPort = 9618;
constexpr const char *kMySchedulerRegistration =
    "SchedulerRegistration* ResMgrDaemon::getMySchedulerRegistration()";

// this_cluster is read only while a configuration is in force, so callers have a single null to
// test for both a missing configuration and a missing cluster.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The fallback counts only without a cluster; with one, the result of intValue() is returned as it
// is, zero included. netprocessStreamPort() thus gives 9618 while no configuration is in force and
// the cluster's RESOURCE_MGR_PORT afterwards.
int64_t clusterInt(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

string clusterText(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : string();
}

// The machine's stanza in the configuration in force, with a reference;
// null for a machine that is not (or no longer) configured.
ZqMachineStanza *stanzaOf(ZqMachine *m) {
    ZqConfig *config = ZqConfig::current();
    return config ? config->findMachine(m->name()) : nullptr;
}

// Only the existence of the stanza matters here, so the reference that came with it is given back
// at once; keeping it would leave the stanza referenced for good.
bool configured(ZqMachine *m) {
    ZqMachineStanza *stanza = stanzaOf(m);
    if (!stanza) return false;
    stanza->rel_ref("bool configured(ZqMachine*)");
    return true;
}

template <class T>
void allocator(int type) {
    ContextFactory::add_context_allocator(type, [] { return new T; });
}
}  // namespace

ResMgrDaemon::ResMgrDaemon() : ZqNetProcess(1) {
    theResMgr = this;
    // The stored jobs of one user share one credential.
    CredentialPool::enable();
    // Must be set before the first machine record is made. The walks cast each record to
    // ResMgrMachine and skip those that are something else, so a plain record would never be
    // configured or marked down.
    Machine::_allocFcn = &ResMgrDaemon::allocResMgrMachine;
    ContextFactory::add_context_allocator(ZQ_TYPE_SCHEDULER_REGISTRATION,
                                          [] { return SchedulerRegistration::createNew(); });
    allocator<JobKeySet>(ZQ_TYPE_JOB_KEY_SET);
    allocator<AddJobRmEvent>(ZQ_TYPE_ADD_JOB_RM_EVENT);
    allocator<DeleteJobRmEvent>(188);
    allocator<JobStateChangeRmEvent>(189);
    allocator<MachineConfigRmEvent>(190);
    allocator<MachineUpdateRmEvent>(191);
    allocator<MachineDownRmEvent>(192);
    allocator<ResourceManagerUpRmEvent>(193);
    allocator<ResourceManagerDownRmEvent>(194);
    allocator<JobMgrUpRmEvent>(195);
    allocator<JobMgrDownRmEvent>(196);
    allocator<AllJobsRmEvent>(197);
    allocator<AllMachinesRmEvent>(198);
    allocator<UpdateStepRmEvent>(203);
    allocator<JobIdChangedRmEvent>(204);
    allocator<MachineUpdateAdapterRmEvent>(206);
}

// The order matters: interval 0 stops new passes of the monitor, the wait lets a running pass end,
// and only then can the list of candidates it works with be destroyed.
ResMgrDaemon::~ResMgrDaemon() {
    machineTimer_.update_interval(0);
    machineTimer_.wait_till_inactive();
    machineDownList_.destroy();
    if (theResMgr == this) theResMgr = nullptr;
}

ZqMachine *ResMgrDaemon::allocResMgrMachine() { return new ResMgrMachine; }

// An error of the frame is passed on unchanged, before any command is registered here. A command
// count other than the expected one also fails the start, with result 1.
int ResMgrDaemon::initialize(int argc, char **argv) {
    int rc = ZqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    return registerResMgrCommands() == kResMgrCommandCount ? 0 : 1;
}

void ResMgrDaemon::config() {
    static const char *const label = "virtual void ResMgrDaemon::config()";
    // A thread with a shared hold on the Configuration lock would wait for itself if it asked for
    // the exclusive one. The shared hold is therefore given up first and taken again at the end.
    // Another thread may get the lock in between, so the caller must not rely on settings it read
    // before the call.
    const int shared = SemaphoreConfig::sharedHolds();
    if (shared > 0) SemaphoreConfig::v(label);
    SemaphoreConfig::p(label);
    // Has to come first: the spool directory is taken from the configuration read here, and both
    // stores below load from that directory.
    init_params();
    spool_ = clusterText(Kw::SPOOL);
    if (spool_.empty()) spool_ = string("/tmp/spool");
    {
        TracedWriteHold hold(jobKeySets_.lock(), kJobKeysLock, label);
        jobKeySets_.setSpoolDirectory(spool_);
        jobKeySets_.loadJobKeySets();
    }
    registrations_.writeLock(label);
    registrations_.setSpoolDirectory(spool_);
    registrations_.loadSchedulerRegistrations();
    registrations_.unLock(label);
    init_resd();
    dprintfx(D::ALWAYS, "**************************************************************\n");
    dprintfx(D::ALWAYS, "***       TARV_RESOURCE_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D::ALWAYS, "**************************************************************\n");
    dprintfx(D::ALWAYS, "\n");
    SemaphoreConfig::v(label);
    if (shared > 0) SemaphoreConfig::pr(label);
}

// Runs at start-up and again on each reconfig(). Both callers hold the Configuration lock
// exclusively, which the reading of a new configuration relies on.
void ResMgrDaemon::init_params() {
    static const char *const label = "virtual void ResMgrDaemon::init_params()";
    readConfiguration("void ResMgrDaemon::readConfiguration()");
    ZqNetProcess::init_params();
    {
        MachineWalk walk(*this, label);
        for (ZqMachine *m : walk.machines()) {
            auto *rm = dynamic_cast<ResMgrMachine *>(m);
            ZqMachineStanza *stanza = rm ? stanzaOf(rm) : nullptr;
            // A machine without a stanza keeps the resources and the group it had; reconfig()
            // decides afterwards whether it is marked down.
            if (!stanza) continue;
            dprintfx(D::LOCKS,
                     " LOCK: Requested lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n", rm->name().c_str());
            rm->lock(label);
            dprintfx(D::LOCKS,
                     " LOCK: Acquired lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n", rm->name().c_str());
            // configure() rebuilds the resource list and resdInit() reads the ConsumableCpus
            // amount from it. In the reverse order the CPU ceiling would come from the previous
            // configuration.
            rm->configure(*stanza);
            rm->resdInit(string(rm->name()));
            rm->unlock(label);
            dprintfx(D::LOCKS,
                     " LOCK: Released lock for ResMgrMachine for machine %s in ResMgrDaemon::init_params\n", rm->name().c_str());
            stanza->rel_ref(label);
        }
    }
    // The mask is gathered in a local variable and stored once below, because consumables() may
    // read it on another thread meanwhile. It then sees the old mask or the new one, not one half
    // built. An unknown name contributes 0 and changes nothing.
    unsigned enforced = 0;
    bool largePages = false;
    if (ZqCluster *c = cluster()) {
        for (const string &name : c->listValue(Kw::ENFORCED_RESOURCES)) {
            unsigned bit = ResMgrMachine::enforcedResourceBit(name);
            if (!bit)
                dprintfx(D::ALWAYS,
                         "%s: ENFORCED_RESOURCES names \"%s\", which is no consumable resource this daemon holds to a machine's report; it is ignored.\n", myName(), name.c_str());
            enforced |= bit;
        }
        largePages = c->boolValue(Kw::LARGE_PAGE_MEMORY);
    }
    enforcedResources_ = enforced;
    largePageMemory_ = largePages;
    int interval = static_cast<int>(clusterInt(Kw::MACHINE_UPDATE_INTERVAL, 300));
    dprintfx(D::ALWAYS, "Machine Update Interval = %d\n", interval);
    // The keyword counts seconds and the timer milliseconds, so 300 becomes 300000. A
    // reconfiguration passes here too and so puts a changed interval into force.
    machineTimer_.update_interval(interval * 1000);
    ZqConfig *config = ZqConfig::current();
    MasterConfig *master = config ? config->masterConfig() : nullptr;
    if (master && master->has(MasterConfig::DATABASE) && !master->dsn.empty()) {
        // No database connection pool is built into this daemon: a
        // configured one cannot start.
        dprintfx(D::ALWAYS,
                 "%s: The database connection pool for \"%s\" cannot be started; the daemon ends.\n", myName(), master->dsn.c_str());
        // Inside this class the name means the member exit(), not the C library's function: it
        // stores the status and goes through shutdown(), which also queues the down event.
        exit(1);
    }
}

int ResMgrDaemon::init_resd() {
    static const char *const label = "int ResMgrDaemon::init_resd()";
    ZqMachine *own = Machine::add_machine(Socket::localHostName());
    if (auto *rm = dynamic_cast<ResMgrMachine *>(own)) {
        rm->lock(label);
        rm->setFlag(ResMgrMachine::kReported, true);
        rm->unlock(label);
    }
    return 0;
}

void ResMgrDaemon::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) registerSignal(sig);
    // SIGPIPE is ignored by the frame's signal set-up.
}

// A failed stream listener ends the daemon, while a failed Unix socket is only logged. Both are
// opened before the master and the schedulers are told, so that a peer that reacts at once finds
// the port open.
void ResMgrDaemon::startThreads() {
    static const char *const label = "virtual void ResMgrDaemon::startThreads()";
    if (startStreamConnectionThread() < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to start the stream listener.\n", myName());
        terminate(1);
    }
    // Local clients (commands, schedulers) prove their user there.
    if (enableUnixConnection() < 0)
        dprintfx(D::ALWAYS, "%s: Unable to listen on %s.\n", myName(), netprocessUnixPath());
    auto *notify = new RESDnotifyTxOut;
    ZqMachine *own = Machine::add_machine(Socket::localHostName());
    // Once queued, the transaction belongs to the queue. With no machine record, or when queuing
    // fails, it is still owned here and has to be deleted.
    if (!own || !own->queueStreamMaster(notify)) {
        dprintfx(D::ALWAYS, "%s: Unable to queue RESD_Notify to the master of %s.\n", myName(),
                 Socket::localHostName().c_str());
        delete notify;
    }
    Thread::synchronize();
    dprintfx(D::ALWAYS, "%s: Listening on stream port %d.\n", myName(), streamListener().port());
    dprintfx(D::GENERAL, "Send ZQR_RESOURCE_MGR_UP_EVENT to all registered processes.\n");
    registrations_.writeLock(label);
    registrations_.queueEvent(new ResourceManagerUpRmEvent);
    registrations_.unLock(label);
}

// The status is stored first because shutdown() takes no argument and hands exitStatus_ to
// terminate(). A signal handler calls shutdown() directly and so ends with 0 unless a status was
// stored before.
void ResMgrDaemon::exit(int status) {
    exitStatus_ = status;
    shutdown();
}

void ResMgrDaemon::shutdown() {
    static const char *const label = "virtual void ResMgrDaemon::shutdown()";
    // exchange() returns the old value: the first caller gets 0 and goes on, a later one gets 1
    // and ends the process at once. A second signal can therefore cut short a shutdown that hangs.
    if (shuttingDown_.exchange(1)) terminate(exitStatus_);
    dprintfx(D::GENERAL, "Send ZQR_RESOURCE_MGR_DOWN_EVENT to all registered processes.\n");
    registrations_.writeLock(label);
    registrations_.queueEvent(new ResourceManagerDownRmEvent);
    registrations_.unLock(label);
    // Stops and closes the listener, among the rest of the frame's work.
    ZqNetProcess::shutdown();
    machineTimer_.update_interval(0);
    dprintfx(D::ALWAYS, "%s: Shutdown completed.\n", myName());
    terminate(exitStatus_);
}

// Works in two rounds. During the machine walk it only picks the machines whose state must change
// and references them; after the walk it changes them one by one. Update Queues is held
// throughout, because it comes before the machine locks in the lock order and guards the up and
// down transitions.
void ResMgrDaemon::reconfig() {
    static const char *const label = "void ResMgrDaemon::reconfig()";
    SemaphoreConfig::p(label);
    ResMgrLocks::writeLock(updateQueuesLock_, kUpdateQueuesLock, label);
    dprintfx(D::ALWAYS, "Re reading config file\n");
    init_params();
    dprintfx(D::LOCKS, " LOCK: Released lock for serverpath in ResMgrDaemon::reconfig\n\n");
    std::vector<ResMgrMachine *> down, fenced;
    const bool authenticating = cluster() && cluster()->boolValue(Kw::MACHINE_AUTHENTICATE);
    {
        MachineWalk walk(*this, label);
        for (ZqMachine *m : walk.machines()) {
            auto *rm = dynamic_cast<ResMgrMachine *>(m);
            if (!rm) continue;
            const char *name = rm->name().c_str();
            dprintfx(D::LOCKS, " LOCK: Requested lock for resd_machine for machine %s in ResMgr::reconfig\n", name);
            rm->lock(label);
            dprintfx(D::LOCKS, " LOCK: Acquired lock for resd_machine for machine %s in ResMgr::reconfig\n", name);
            // A missing stanza counts against a machine only with MACHINE_AUTHENTICATE. Clearing
            // kReported here keeps a later reconfig() from picking the machine again unless the
            // flag has been set in between.
            if (authenticating && rm->has(ResMgrMachine::kReported) && !configured(rm)) {
                rm->setFlag(ResMgrMachine::kReported, false);
                rm->get_ref(label);
                down.push_back(rm);
            }
            // One machine can enter both lists. It then carries two references, which matches the
            // one that underLock releases on each call.
            if (rm->fenced()) {
                rm->get_ref(label);
                fenced.push_back(rm);
            }
            rm->unlock(label);
            dprintfx(D::LOCKS, " LOCK: Released lock for resd_machine for machine %s in ResMgr::reconfig\n", name);
        }
    }
    auto underLock = [](ResMgrMachine *rm, auto &&fn) {
        const char *name = rm->name().c_str();
        dprintfx(D::LOCKS, " LOCK: Requested lock for resd_machine for machine %s in ResMgrDaemon::reconfig\n", name);
        rm->lock(label);
        dprintfx(D::LOCKS, " LOCK: Acquired lock for resd_machine for machine %s in ResMgrDaemon::reconfig\n", name);
        fn(rm);
        rm->unlock(label);
        dprintfx(D::LOCKS, " LOCK: Released lock for resd_machine for machine %s in ResMgrDaemon::reconfig\n", name);
        // Released only after the unlock: this may be the last reference, and the lock is a member
        // of the record that would go with it.
        rm->rel_ref(label);
    };
    for (ResMgrMachine *rm : down) underLock(rm, [](ResMgrMachine *m) { m->machine_down(); });
    for (ResMgrMachine *rm : fenced)
        underLock(rm, [](ResMgrMachine *m) {
            // Tested again because the walk's finding may be out of date: a machine that was also
            // in the first list has already passed through machine_down(), which takes the
            // job-queue daemon down itself.
            if (m->has(ResMgrMachine::kScheddUp)) m->schedd_down();
        });
    ResMgrLocks::release(updateQueuesLock_, kUpdateQueuesLock, label);
    SemaphoreConfig::v(label);
}

// The list is built only once the shared hold is in place. It comes with one reference for each
// machine, which the destructor gives back before it releases the lock. Code that needs a machine
// beyond the walk must take a reference of its own, as reconfig() does.
ResMgrDaemon::MachineWalk::MachineWalk(ResMgrDaemon &daemon, const char *label)
    : lock_(daemon.machineSync_), label_(label) {
    ResMgrLocks::readLock(lock_, kMachineSync, label_);
    machines_ = Machine::machinesByName(label_);
}

ResMgrDaemon::MachineWalk::~MachineWalk() {
    for (ZqMachine *m : machines_) m->rel_ref(label_);
    ResMgrLocks::release(lock_, kMachineSync, label_);
}

const char *ResMgrDaemon::netprocessService() { return kService; }

int ResMgrDaemon::netprocessStreamPort() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_PORT, kDefaultPort));
}

// Tries the frame's communication directory, then COMM, then the spool directory. A path once
// built is kept, so a later change of COMM does not move it; while all three are empty the result
// is an empty string and the next call tries again.
const char *ResMgrDaemon::netprocessUnixPath() {
    if (unixPath_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) dir = clusterText(Kw::COMM);
        if (dir.empty()) dir = spool_;
        if (!dir.empty()) unixPath_ = dir + "/" + kUnixStreamFile;
    }
    return unixPath_.c_str();
}

const char *ResMgrDaemon::myName() { return kName; }
void ResMgrDaemon::form_logfilename(string &name) { name = clusterText(Kw::RESOURCE_MGR_LOG); }
// ALWAYS is added to whatever is configured, so even a value of 0 leaves the start-up and error
// lines in the log.
uint64_t ResMgrDaemon::get_debugflags() {
    return static_cast<uint64_t>(clusterInt(Kw::RESOURCE_MGR_DEBUG, 0)) | D::ALWAYS;
}
long ResMgrDaemon::get_max_log_size() {
    return static_cast<long>(clusterInt(Kw::MAX_RESOURCE_MGR_LOG, 0));
}
int ResMgrDaemon::get_max_logbuffer_size() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_LOG_BUFFER, 0));
}
int ResMgrDaemon::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_TRUNC_LOG_ON_OPEN, 0));
}

// A datagram request for the job-queue daemon gets 0, since only a stream port is known for it
// here. Route kinds without a case of their own are left to the frame.
int ResMgrDaemon::daemonPort(int routeKind, SocketType type) {
    const bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_SCHEDD:
            return dgram ? 0 : static_cast<int>(clusterInt(Kw::SCHEDD_STREAM_PORT, 9605));
        case ZQ_ROUTE_MASTER:
            return static_cast<int>(dgram ? clusterInt(Kw::MASTER_DGRAM_PORT, 9617)
                                          : clusterInt(Kw::MASTER_STREAM_PORT, 9616));
        case ZQ_ROUTE_STARTD:
            return static_cast<int>(dgram ? clusterInt(Kw::STARTD_DGRAM_PORT, 9615)
                                          : clusterInt(Kw::STARTD_STREAM_PORT, 9611));
        default: return ZqNetProcess::daemonPort(routeKind, type);
    }
}

SchedulerRegistration *ResMgrDaemon::getMySchedulerRegistration() {
    auto *r = new SchedulerRegistration;
    r->get_ref(kMySchedulerRegistration);
    r->hostname = Socket::localHostName();
    // The port the listener really has comes first; the configured one stands in while the
    // listener has no positive port.
    int port = streamListener().port();
    r->port = port > 0 ? port : netprocessStreamPort();
    r->registration_time = 0;
    r->eventQueueEnabled = 1;
    return r;
}

void ResMgrDaemon::handleSigterm() {
    dprintfx(D::ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void ResMgrDaemon::handleSigquit() {
    dprintfx(D::ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void ResMgrDaemon::handleSigint() {
    dprintfx(D::ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

// Unlike the other three handlers this one returns, and the daemon goes on with the new settings.
void ResMgrDaemon::handleSighup() {
    dprintfx(D::ALWAYS, "Killed by SIGHUP\n");
    reconfig();
}
