/*
 * Runs a daemon whose main thread waits in serve() while the signal thread, the listener threads
 * and the manager queues do the work. Construction creates the four manager queues without hosts;
 * init_params later gives them ports and the change methods give them hosts, so that the queue
 * methods have somewhere to send. One mutex guards the manager names, the stop code and both end
 * flags, and it is released before queues or listeners are called. stopServing ends the wait by
 * setting its flag, whereas exit shuts the frame down and terminates the process itself.
 */
#include "runtime/process/ZqNetProcess.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/ManagerSilence.h"
#include "runtime/process/Process.h"
#include "runtime/process/SignalThread.h"
#include "runtime/process/Timer.h"
#include "runtime/security/Administrator.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/sync/Thread.h"

ZqNetProcess *ZqNetProcess::theZqNetProcess = nullptr;

namespace {
// Carries both pointers through the thread's single void argument; it owns neither.
struct ListenerStart {
    ZqNetProcess *process;
    ListenInfo *info;
};

MachineQueue *managerQueue(int kind, int port) {
    auto *q = new MachineStreamQueue("", port, ZQ_SOCKET_STREAM);
    q->setTargetKind(kind);
    return q;
}

// The queue shares ownership of the silence record, and its failed connections reach the report
// function that record was made with.
MachineQueue *watchedManagerQueue(int kind, std::shared_ptr<ManagerSilence> silence) {
    auto *q = new SilenceWatchQueue("", 0, std::move(silence));
    q->setTargetKind(kind);
    return q;
}
}  // namespace

// The silence records must exist before the queues that receive them, which holds because the
// header declares them first. Ports stay 0 here: the port methods are virtual, and a call from
// this constructor would miss a derived daemon's override.
ZqNetProcess::ZqNetProcess(int kind)
    : NetProcess(kind),
      cmSilence_(std::make_shared<ManagerSilence>(
          [this](int seconds) { cmRecovery(centralManager(), seconds); })),
      regmgrSilence_(std::make_shared<ManagerSilence>(
          [this](int seconds) { regmgrRecovery(regionalManager(), seconds); })),
      negotiator_(watchedManagerQueue(ZQ_ROUTE_CM, cmSilence_)),
      collector_(managerQueue(ZQ_ROUTE_CM, 0)),
      resmgr_(managerQueue(ZQ_ROUTE_RESMGR, 0)),
      regmgr_(watchedManagerQueue(ZQ_ROUTE_REGMGR, regmgrSilence_)) {
    theZqNetProcess = this;
    singleThreaded_ = false;
    TimerMgr::instance().setThreaded(true);
    ProcessMgr::instance().setThreaded(true);
}

// Gives up the frame's own reference to each queue instead of deleting it, so a queue still
// referenced elsewhere can outlive the frame. The static pointer is cleared just when it names
// this object, since a frame constructed later has replaced it.
ZqNetProcess::~ZqNetProcess() {
    for (MachineQueue *q : {negotiator_, collector_, resmgr_, regmgr_})
        q->rel_ref("virtual ZqNetProcess::~ZqNetProcess()");
    if (theZqNetProcess == this) theZqNetProcess = nullptr;
}

int ZqNetProcess::initialize(int argc, char **argv) {
    int rc = NetProcess::initialize(argc, argv);
    // The table is set up whatever the base returned; its code still goes to the caller.
    initCommandTable();
    return rc;
}

void ZqNetProcess::initCommandTable(int size) {
    CommandTable::instance().init(size);
}

void ZqNetProcess::init_params() {
    NetProcess::init_params();
    init_administrator();
    init_connection_limits();
    init_queues();
}

void ZqNetProcess::init_connection_limits() {
    ZqConfig *config = ZqConfig::current();
    ZqCluster *cluster = config ? config->this_cluster : nullptr;
    if (!cluster) return;
    // Starts from the limits in force so that the other fields, such as the socket time-outs, keep
    // their values. The deadline is scaled to milliseconds: a configured 30 becomes 30000.
    Connection::Limits l = Connection::limits();
    l.requestDeadlineMs = static_cast<int>(cluster->intValue(Kw::INBOUND_REQUEST_TIMEOUT)) * 1000;
    l.maxInboundConnections = static_cast<int>(cluster->intValue(Kw::MAX_INBOUND_CONNECTIONS));
    Connection::setLimits(l);
}

void ZqNetProcess::init_administrator() {
    ZqConfig *config = ZqConfig::current();
    ZqCluster *cluster = config ? config->this_cluster : nullptr;
    if (!cluster || cluster->administrators().empty()) return;
    string list;
    // Each name is followed by a space, so adm1 and adm2 give "adm1 adm2 " with a trailing space.
    for (const string &name : cluster->administrators()) list += name + " ";
    // An administrator who is not a user here is logged by setAdministrator;
    // nothing then runs as the administrator.
    setAdministrator(list);
}

void ZqNetProcess::do_sec_setup() {
    string why;
    if (MachineAuth::install(MachineAuth::Settings::fromConfig(servesOtherClusters()), why) == 0)
        return;
    dprintfx(D::ALWAYS,
             "%s: Machine authentication cannot be set up: %s. The daemon does not start "
             "(MACHINE_AUTHENTICATION_OFF turns authentication off on a one-machine test "
             "cluster).\n",
             myName(), why.c_str());
    terminate(1);
}

void ZqNetProcess::init_queues() {
    negotiator_->setQueueParameters("", negotiatorPort(), ZQ_SOCKET_STREAM);
    collector_->setQueueParameters("", collectorPort(), ZQ_SOCKET_STREAM);
    resmgr_->setQueueParameters("", resourceManagerPort(), ZQ_SOCKET_STREAM);
    regmgr_->setQueueParameters("", regionalManagerPort(), ZQ_SOCKET_STREAM);
}

void ZqNetProcess::exit(int status) {
    shutdown();
    terminate(status);
}

void ZqNetProcess::shutdown() {
    {
        // The lock is dropped before the calls below. It is not recursive, so code they run on
        // this thread could not ask shuttingDown() while it was held.
        std::lock_guard<std::mutex> guard(lock_);
        shuttingDown_ = true;
    }
    MachineQueue::endAll();
    closeListeners();
    for (MachineQueue *q : {negotiator_, collector_, resmgr_, regmgr_}) q->purge();
}

bool ZqNetProcess::shuttingDown() const {
    std::lock_guard<std::mutex> guard(lock_);
    return shuttingDown_;
}

void ZqNetProcess::stopServing(int rc) {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
    stopCode_ = rc;
    stopped_.notify_all();
}

int ZqNetProcess::serve() {
    // The main thread takes no part in the work; it waits for the end.
    Thread::loseControl();
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate covers a stopServing that came before this wait, whose notification nobody
    // heard, as well as spurious wake-ups.
    stopped_.wait(guard, [this] { return stopping_; });
    return stopCode_;
}

void ZqNetProcess::startSignalDelivery() {
    // A new thread inherits the signal mask of its creator, so blocking has to come before the
    // signal thread and any later thread is started.
    SignalThread::blockHandledSignals();
    SignalThread::ignoreBrokenPipe();
    SignalThread::setChildHandler([] { ProcessMgr::instance().childSignal(); });
    int rc = SignalThread::start();
    if (rc < 0)
        dprintfx(D::ALWAYS, "%s: Unable to start the signal thread: %s.\n", myName(),
                 Thread::errorText(rc).c_str());
}

void ZqNetProcess::listenerBody(void *arg) {
    std::unique_ptr<ListenerStart> start(static_cast<ListenerStart *>(arg));
    ZqNetProcess *process = start->process;
    // The result of the open is handled before the thread reports ready, so readiness implies that
    // handleOpenReturn has run.
    Connection::listen(*start->info, [process](int rc) {
        process->handleOpenReturn(rc != 0);
        Thread::ready();
    });
}

// Returns the thread's number, or a negative code on failure. Once the thread has started,
// listenerBody owns the start record and frees it; if it did not start, nobody else would, so it
// is deleted here. kRefused is returned without a log line.
int ZqNetProcess::startListener(ListenInfo *info) {
    ThreadAttrs attrs;
    attrs.reportsReady = true;
    auto *start = new ListenerStart{this, info};
    int rc = Thread::start(attrs, listenerBody, start, "Listener");
    if (rc < 0) {
        delete start;
        if (rc != Thread::kRefused)
            dprintfx(D::ALWAYS, "%s: Unable to start the listener thread for %s: %s.\n", myName(),
                     info->identity().c_str(), Thread::errorText(rc).c_str());
        return rc;
    }
    info->threadNumber = rc;
    return rc;
}

string ZqNetProcess::centralManager() {
    std::lock_guard<std::mutex> guard(lock_);
    return cm_;
}

string ZqNetProcess::resourceManager() {
    std::lock_guard<std::mutex> guard(lock_);
    return resmgrHost_;
}

string ZqNetProcess::regionalManager() {
    std::lock_guard<std::mutex> guard(lock_);
    return regmgrHost_;
}

// slot must be one of the names guarded by lock_. The queue is reset outside the lock because a
// failed connection's report calls centralManager() or regionalManager(), which take the same
// lock.
void ZqNetProcess::setManager(string &slot, MachineQueue *queue, const string &host) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        slot = host;
    }
    queue->reset(host);
}

void ZqNetProcess::cmChange(const string &host) {
    reset_cm_queues(host);
}

void ZqNetProcess::reset_cm_queues(const string &host) {
    // A new central manager has not been silent yet.
    cmSilence_->connected();
    setManager(cm_, negotiator_, host);
    // The collector queue goes to the same host as the negotiator queue, so cm_ is already stored
    // and just the queue has to follow.
    collector_->reset(host);
}

void ZqNetProcess::resdChange(const string &host) {
    setManager(resmgrHost_, resmgr_, host);
}

void ZqNetProcess::regmgrChange(const string &host) {
    // Without this, the first failure towards the new host would be measured from the old host's
    // first failure, say 1700 seconds ago, instead of reporting 0.
    regmgrSilence_->connected();
    setManager(regmgrHost_, regmgr_, host);
}

int ZqNetProcess::queueNegotiator(OutboundTransAction *t) {
    return negotiator_->enQueue(t);
}
int ZqNetProcess::queueCollector(OutboundTransAction *t) {
    return collector_->enQueue(t);
}
int ZqNetProcess::queueResourceManager(OutboundTransAction *t) {
    return resmgr_->enQueue(t);
}
int ZqNetProcess::queueRegionalManager(OutboundTransAction *t) {
    return regmgr_->enQueue(t);
}
