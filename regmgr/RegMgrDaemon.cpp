/*
 * Runs the region manager: it reads its region's settings, hands execution daemons their heartbeat
 * maps, and turns the beats and silences that follow into status reports and mail. A datagram goes
 * from listenLoop() through intake_ to updateLoop(), which applies it to tree_; the status timer
 * finds the silent interfaces in the same tree. Both post their changes through postStatusChange()
 * to sendLoop(), which builds the reports and mails the failures. init_params() has to run before
 * startThreads(), because the listener reads port_ once and the status timer takes its pace from
 * interval_.
 */
#include "regmgr/RegMgrDaemon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "regmgr/HeartbeatMap.h"
#include "regmgr/RegMgrMachine.h"
#include "regmgr/commands/RegMgrCommandTable.h"
#include "regmgr/commands/RegMgrNotices.h"
#include "regmgr/commands/SendHeartbeatStatus.h"
#include "runtime/base/Log.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/mail/LocalMailer.h"
#include "runtime/net/Connection.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/SemaphoreConfig.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"

RegMgrDaemon *RegMgrDaemon::theRegMgr = nullptr;

namespace {
constexpr int kDefaultPort = 9680;
constexpr const char *kUnixStreamFile = "regmgr_unix_stream";

// Null while no configuration is loaded. The two helpers below then return their fallback or an
// empty text, so callers need no check of their own.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The fallback stands in only for a missing cluster; with a cluster, whatever intValue() gives for
// the keyword is used as it is.
int64_t clusterInt(Kw keyword, int64_t fallback) {
    ZqCluster *c = cluster();
    return c ? c->intValue(keyword) : fallback;
}

string clusterText(Kw keyword) {
    ZqCluster *c = cluster();
    return c ? c->stringValue(keyword) : string();
}

// Whole seconds, for comparing with interval_ directly; times that go into the tree come from
// nowMillis() instead. The two must not be mixed.
int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Heartbeat times are kept in milliseconds, so that a silence is judged by
// its real length, not by the seconds it happened to straddle.
int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The status timer looks this often (at most once per heartbeat interval):
// a missed beat still needs a whole interval, but an interface is found
// down within half a second of its last allowed beat.
constexpr int kStatusPassMs = 500;

// Whether an interface of this host holds the IPv4 address and is up and
// running.
bool addressIsUp(const std::string &address) {
    in_addr wanted{};
    if (inet_pton(AF_INET, address.c_str(), &wanted) != 1) return false;
    ifaddrs *all = nullptr;
    if (getifaddrs(&all) != 0) return true;  // unknown: not reported down
    bool up = false;
    for (ifaddrs *i = all; i && !up; i = i->ifa_next) {
        // getifaddrs() lists interfaces without an address too, with a null ifa_addr, and the
        // family must be known before the cast below.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
        up = a->sin_addr.s_addr == wanted.s_addr && (i->ifa_flags & IFF_UP) &&
             (i->ifa_flags & IFF_RUNNING);
    }
    freeifaddrs(all);
    return up;
}

// The stanza of a host with a reference, or null.
ZqMachineStanza *stanzaOf(const std::string &host) {
    ZqConfig *config = ZqConfig::current();
    return config ? config->findMachine(string(host.c_str())) : nullptr;
}

// A listening UDP socket on port (any address), or -1.
int openHeartbeatSocket(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    // Lets the port be bound again when the listener reopens its socket after an error. The result
    // is not checked, since a bind that still fails is caught below.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

RegMgrDaemon::RegMgrDaemon() : ZqNetProcess(1) {
    theRegMgr = this;
    // Machines created through this hook are RegMgrMachine objects. updateMachineStates() depends
    // on it, because its dynamic_cast gives null for any other kind and the machine then gets no
    // heartbeat state.
    Machine::_allocFcn = &RegMgrDaemon::allocRegMgrMachine;
}

RegMgrDaemon::~RegMgrDaemon() {
    // The timers are stopped first because their actions call back into this daemon through
    // daemon_.
    statusTimer_.stop();
    regionTimer_.stop();
    // Cleared only when it still points here, so the end of one daemon object doesn't wipe out the
    // pointer to another.
    if (theRegMgr == this) theRegMgr = nullptr;
}

ZqMachine *RegMgrDaemon::allocRegMgrMachine() { return new RegMgrMachine; }

int RegMgrDaemon::initialize(int argc, char **argv) {
    int rc = ZqNetProcess::initialize(argc, argv);
    if (rc != 0) return rc;
    // A count other than kRegMgrCommandCount means some command would have no handler, so startup
    // fails with 1 instead of running with a partial table.
    return registerRegMgrCommands() == kRegMgrCommandCount ? 0 : 1;
}

void RegMgrDaemon::config() {
    static const char *const label = "virtual void RegMgrDaemon::config()";
    const int shared = SemaphoreConfig::sharedHolds();
    // A shared hold is given up before the exclusive one is asked for, as a thread waiting for
    // readers to leave would otherwise wait for itself. It is taken again at the end, so the
    // caller gets back the kind of hold it came with.
    if (shared > 0) SemaphoreConfig::v(label);
    SemaphoreConfig::p(label);
    init_params();
    dprintfx(D::ALWAYS, "**************************************************************\n");
    dprintfx(D::ALWAYS, "***       TARV_REGION_MANAGER_DAEMON STARTING UP        ***\n");
    dprintfx(D::ALWAYS, "**************************************************************\n");
    dprintfx(D::ALWAYS, "\n");
    SemaphoreConfig::v(label);
    if (shared > 0) SemaphoreConfig::pr(label);
}

// Runs at startup and again on each reconfig(), both times with the configuration semaphore held
// exclusively. Everything is first gathered in locals and then published, so other threads don't
// meet half-read settings for the region or its interfaces.
void RegMgrDaemon::init_params() {
    readConfiguration("void RegMgrDaemon::readConfiguration()");
    ZqNetProcess::init_params();
    std::string region;
    std::vector<AdapterStatusTree::Interface> own;
    // The stanza comes with a reference, released at the end of the block. Region and interfaces
    // are copied out before that, so nothing below points into it.
    if (ZqMachineStanza *mine = stanzaOf(Socket::localHostName().c_str())) {
        region = mine->region().c_str();
        // Aggregates are left out as in interfacesOf(), so both sides of the heartbeat map are
        // built from the same kind of adapter.
        for (ZqAdapter *a : mine->adapters())
            if (!a->isKindOf(ConfigType::AGGREGATE_ADAPTER))
                own.push_back({mine->name().c_str(), interfaceNameOf(*a).c_str(),
                               a->interfaceAddress().c_str(), a->interfaceNetmask().c_str()});
        mine->rel_ref("virtual void RegMgrDaemon::init_params()");
    }
    int interval = ZqRegion::kDefaultHeartbeatInterval;
    int retries = ZqRegion::kDefaultHeartbeatRetries;
    int port = 9681;
    ZqCluster *c = cluster();
    // The region is looked up only when there is a cluster and the stanza named one. In every
    // other case, and when the lookup finds nothing, the defaults set above stay in force.
    if (ZqRegion *r = c && !region.empty() ? c->getRegion(string(region.c_str())) : nullptr) {
        interval = r->heartbeatInterval();
        retries = r->heartbeatRetries();
        port = static_cast<int>(r->intValue(Kw::HEARTBEAT_PORT));
        r->rel_ref("virtual void RegMgrDaemon::init_params()");
    } else {
        // The daemon stays up (a restart would find the same configuration)
        // but watches nothing until its region is defined.
        dprintfx(D::ALWAYS,
                 "%s: This machine's region \"%s\" is not defined in the configuration; no notice "
                 "names a region.\n",
                 myName(), region.c_str());
    }
    if (own.empty()) dprintfx(D::ALWAYS, "HB: failed to harvest adapter configuration.\n");
    {
        // Only the two assignments are made under the lock; regionName() and ownInterfaces() hand
        // out copies under the same lock, so their callers can work without it.
        std::lock_guard<std::mutex> hold(settingsLock_);
        region_ = region;
        own_ = std::move(own);
    }
    interval_ = interval;
    retries_ = retries;
    // The port the listener was opened on stays until the daemon restarts.
    if (port_.load() == 0) port_ = port;
    LocalMailer::setMailProgram(c && c->isSet(Kw::MAIL_PROGRAM) ? c->stringValue(Kw::MAIL_PROGRAM)
                                                                 : string());
    const int update = static_cast<int>(clusterInt(Kw::MACHINE_UPDATE_INTERVAL, 300));
    dprintfx(D::GENERAL, "Machine Update Interval = %d\n", update);
    // The keyword is in seconds and the timer in milliseconds: 300 becomes 300000. Zero or a
    // negative setting is passed on as 0.
    regionTimer_.update_interval(update > 0 ? update * 1000 : 0);
    const std::vector<string> none;
    const std::vector<string> &cms = c ? c->centralManagers() : none;
    const std::vector<string> &rms = c ? c->resourceManagers() : none;
    // The first host of each list is the one in use. Comparing it with the current one keeps a
    // reconfiguration that leaves the managers alone from triggering a change of manager.
    if (!cms.empty() && !(cms[0] == centralManager())) cmChange(cms[0]);
    if (!rms.empty() && !(rms[0] == resourceManager())) resdChange(rms[0]);
}

std::string RegMgrDaemon::regionName() const {
    std::lock_guard<std::mutex> hold(settingsLock_);
    return region_;
}

std::vector<AdapterStatusTree::Interface> RegMgrDaemon::ownInterfaces() const {
    std::lock_guard<std::mutex> hold(settingsLock_);
    return own_;
}

void RegMgrDaemon::set_sigs() {
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGUSR2}) registerSignal(sig);
}

// Passes this as the argument that the static thread functions cast back. A negative result is a
// negated errno, hence strerror(-rc); -99 is left out of the message. A failed start is logged and
// the daemon goes on.
void RegMgrDaemon::startThread(void (*fn)(void *), const std::string &name) {
    int rc = Thread::start(fn, this, name.c_str());
    if (rc < 0 && rc != -99)
        dprintfx(D::ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n",
                 name.c_str(), Thread::active_thread_count(), strerror(-rc));
}

// Without the stream listener the daemon can't be reached, so that failure ends it, while a
// missing unix socket is only logged. The status timer is given its interval before it is woken.
void RegMgrDaemon::startThreads() {
    if (startStreamConnectionThread() < 0) {
        dprintfx(D::ALWAYS, "%s: Unable to start the stream listener.\n", myName());
        terminate(1);
    }
    if (enableUnixConnection() < 0)
        dprintfx(D::ALWAYS, "%s: Unable to listen on %s.\n", myName(), netprocessUnixPath());
    startThread(&RegMgrDaemon::adapterHeartbeatListen,
                "Heartbeat Listening Thread on " + std::to_string(port_.load()));
    startThread(&RegMgrDaemon::adapterStatusUpdate, "Adapter Status Update Thread");
    // interval_ is in seconds, so it is scaled before the comparison: an interval of 30 gives
    // min(30000, 500), a pass every 500 ms. The passes are more frequent than the beats, and
    // check() gets the real interval separately.
    statusTimer_.update_interval(std::min(interval_.load() * 1000, kStatusPassMs));
    statusTimer_.wakeup();
    startThread(&RegMgrDaemon::sendAdapterStatus, "Send Adapter Status Thread");
    sendNotices(true);
    Thread::synchronize();
    dprintfx(D::ALWAYS, "%s: Listening on stream port %d.\n", myName(), streamListener().port());
    printConfig();
}

void RegMgrDaemon::shutdown() {
    // exchange() hands back the earlier value, so a second call, such as another signal during a
    // slow shutdown, goes straight to terminate(). The flag is set before the rest because
    // listenLoop() tests it to leave its loops.
    if (shuttingDown_.exchange(1)) terminate(0);
    ZqNetProcess::shutdown();
    statusTimer_.update_interval(0);
    regionTimer_.update_interval(0);
    dprintfx(D::ALWAYS, "%s: Shutdown completed.\n", myName());
    terminate(0);
}

void RegMgrDaemon::reconfig() {
    static const char *const label = "void RegMgrDaemon::reconfig()";
    // Held over the whole reload, so threads that read the configuration under this semaphore see
    // either the old or the new one.
    SemaphoreConfig::p(label);
    init_params();
    sendNotices(true);
    tree_.dumpPath();
    tree_.dumpSubnets();
    dumpRegionMachineNames();
    SemaphoreConfig::v(label);
}

void RegMgrDaemon::printConfig() {
    // Either of the two flags lets the dump through, so it appears with general or job flow
    // logging alone.
    const uint64_t f = D::GENERAL | D::JOBFLOW;
    string log;
    form_logfilename(log);
    dprintfx(f, "Dump the regional manager configuration:\n");
    dprintfx(f, "\tlog file name: %s\n", log.c_str());
    dprintfx(f, "\tdebug flags: 0x%llx\n", static_cast<unsigned long long>(get_debugflags()));
    dprintfx(f, "\tmax log size: %d\n", static_cast<int>(get_max_log_size()));
    dprintfx(f, "\tmax log buffer size: %d\n", get_max_logbuffer_size());
    dprintfx(f, "\ttruncate the log file on open: %s\n", get_trunc_on_open() ? "yes" : "no");
    dprintfx(f, "\tadapter_heartbeat_interval: %d\n", interval_.load());
    dprintfx(f, "\tadapter_heartbeat_port: %d\n", port_.load());
    dprintfx(f, "\tadapter_heartbeat_retries: %d\n", retries_.load());
}

void RegMgrDaemon::dumpRegionMachineNames() const {
    if (!logWants(D::JOBFLOW)) return;
    dprintfx(D::JOBFLOW, "HB:dump: >>>>> Region machines >>>>>\n");
    {
        std::lock_guard<std::mutex> hold(regionMachineLock_);
        for (size_t i = 0; i < regionMachines_.size(); ++i)
            dprintfx(D::JOBFLOW, "HB:dump: machine[%zu]=%s\n", i, regionMachines_[i].c_str());
    }
    dprintfx(D::JOBFLOW, "HB:dump: <<<<< Region Machines <<<<<\n");
}

// True only for a host that has a stanza, runs an execution daemon and names this daemon's region.
// The test for an empty region matters: with no region defined here, every host without one would
// otherwise count as ours.
bool RegMgrDaemon::regionMachineConfigured(const std::string &host) const {
    ZqMachineStanza *stanza = stanzaOf(host);
    if (!stanza) return false;
    const bool ours = stanza->startdRunsHere() && std::string(stanza->region().c_str()) == regionName() &&
                      !regionName().empty();
    stanza->rel_ref("bool RegMgrDaemon::regionMachineConfigured(const string&)");
    return ours;
}

// Registering again is normal, so a name already listed is left where it is. The search is linear
// and runs under the lock together with the insertion, so two threads can't both add it.
void RegMgrDaemon::addRegionMachine(const std::string &name) {
    std::lock_guard<std::mutex> hold(regionMachineLock_);
    if (std::find(regionMachines_.begin(), regionMachines_.end(), name) == regionMachines_.end())
        regionMachines_.push_back(name);
}

void RegMgrDaemon::removeRegionMachine(const std::string &name) {
    std::lock_guard<std::mutex> hold(regionMachineLock_);
    regionMachines_.erase(std::remove(regionMachines_.begin(), regionMachines_.end(), name),
                          regionMachines_.end());
}

// Takes a machine's adapter report as its full new state. The order matters: old records go first,
// then the new ones are added, then the map is sent, so the tree already knows the addresses when
// the first beats come in.
void RegMgrDaemon::registerAdapters(RegMgrMachine &machine) {
    const std::string name = machine.name().c_str();
    // Drops interfaces the new report no longer names. It also clears the machine's own addresses,
    // which add() would refuse while an earlier record still held them.
    tree_.removeMachine(name);
    const std::vector<AdapterStatusTree::Interface> theirs = interfacesOf(machine);
    // One time for all interfaces of the report, used as their first last heartbeat, so that the
    // machine gets a full run of intervals before silence counts against it.
    const int64_t now = nowMillis();
    for (const AdapterStatusTree::Interface &i : theirs) {
        if (logWants(D::GENERAL))
            dprintfx(D::JOBFLOW,
                     "HB: Received adapter from %s:\n\t name(%s)\n\t address(%s)\n\t netmask (%s)\n\t config state(%s)\n",
                     name.c_str(), i.name.c_str(), i.address.c_str(), i.netmask.c_str(), "READY");
        if (tree_.add(i, now) == AdapterStatusTree::Added::Invalid && logWants(D::GENERAL))
            dprintfx(D::JOBFLOW, "HB: Ignoring this adapter due to invalid IPv4 address or netmask\n");
    }
    dprintfx(D::JOBFLOW, "HB: (%s) Set initial machine heartbeat status to UNKNOWN\n", name.c_str());
    // Matches the records just added, which start in HB_UNKNOWN too. The first beat then moves the
    // machine to HB_UP through updateMachineStates().
    machine.setMachineHeartbeatStatusValue(HB_UNKNOWN);
    HeartbeatMap map = HeartbeatMap::build(theirs, ownInterfaces(), port_.load(), interval_.load());
    dprintfx(D::GENERAL, "HB: Setting adapter heartbeat port to %d\n", map.port);
    dprintfx(D::GENERAL, "HB: Setting adapter heartbeat interval to %d\n", map.interval);
    map.dump();
    auto *t = new AdapterHeartbeatMap(std::move(map));
    // Once queued, the transaction is no longer ours to touch; only one that was refused is
    // deleted here. The machine is listed as a region machine either way.
    if (!Routes::queueToDaemon(machine.name(), ZQ_ROUTE_STARTD, t)) {
        dprintfx(D::ALWAYS, "%s: The heartbeat map of %s could not be queued.\n", myName(),
                 name.c_str());
        delete t;
    }
    addRegionMachine(name);
    if (logWants(D::GENERAL)) {
        tree_.dumpPath();
        tree_.dumpSubnets();
        dumpRegionMachineNames();
    }
}

void RegMgrDaemon::stopWatching(const std::string &machine) {
    tree_.removeMachine(machine);
    removeRegionMachine(machine);
}

// The master is told only at startup and on reconfiguration; a new resource manager is no news to
// it, so resourceManagerChanged() passes false. The region notice is skipped while no region is
// defined, but the region manager info goes out regardless.
void RegMgrDaemon::sendNotices(bool master) {
    if (master) {
        auto *notify = new RegMgrNotifyOutboundTransAction;
        ZqMachine *own = Machine::add_machine(Socket::localHostName());
        if (!own || !own->queueStreamMaster(notify)) {
            dprintfx(D::ALWAYS, "%s: Unable to queue RegMgrNotify to the master of %s.\n",
                     myName(), Socket::localHostName().c_str());
            delete notify;
        }
    }
    const std::string region = regionName();
    if (!region.empty()) queueResourceManager(new RegMgrnotifyRESDOutboundTransaction(region));
    updateRegionInfo();
}

void RegMgrDaemon::updateRegionInfo() {
    dprintfx(D::GENERAL, "Enter %s\n", "void RegMgrDaemon::updateRegionInfo()");
    dprintfx(D::JOBFLOW, "%s: Sending region manager info to resource manager daemon.\n",
             "void RegMgrDaemon::updateRegionInfo()");
    queueResourceManager(new RegMgrInfoOutboundTransAction);
    dprintfx(D::GENERAL, "Leave %s\n", "void RegMgrDaemon::updateRegionInfo()");
}

void RegMgrDaemon::resourceManagerChanged(const std::string &host) {
    static const char *const label = "RESDnotifyInboundTransaction::do_command()";
    {
        // Gives up the caller's shared hold for this block, so the exclusive request below can't
        // wait on it. The exclusive hold is released before the block ends and is not kept while
        // the notices are queued.
        ConfigSharedRelease release(label);
        SemaphoreConfig::p(label);
        resdChange(string(host.c_str()));
        SemaphoreConfig::v(label);
    }
    sendNotices(false);
    // The new resource manager hears every state afresh.
    tree_.resetAll();
}

void RegMgrDaemon::RegionUpdateTimer::do_action() { daemon_.updateRegionInfo(); }

void RegMgrDaemon::StatusManagementTimer::do_action() { daemon_.checkStatus(nowMillis()); }

// Heartbeats --------------------------------------------------------------

void RegMgrDaemon::adapterHeartbeatListen(void *self) { static_cast<RegMgrDaemon *>(self)->listenLoop(); }
// Thread::start() takes a plain function and an untyped pointer, so these static functions only
// turn the pointer back into the daemon and enter its loop.
void RegMgrDaemon::adapterStatusUpdate(void *self) { static_cast<RegMgrDaemon *>(self)->updateLoop(); }
void RegMgrDaemon::sendAdapterStatus(void *self) { static_cast<RegMgrDaemon *>(self)->sendLoop(); }

// The inner loop receives on one socket and the outer one replaces it. A receive error leaves the
// inner loop, closes the socket and opens a new one, so the daemon doesn't go deaf for good after
// a network fault.
void RegMgrDaemon::listenLoop() {
    static const char *const label = "static void RegMgrDaemon::adapterHeartbeatListen()";
    const int port = port_.load();
    dprintfx(D::JOBFLOW, "HB: Heartbeat listen thread is listening on %d\n", port);
    // Sized for the larger kind of datagram, so either result of readSize() fits and the buffer is
    // reused for all receives.
    std::vector<char> buffer(HeartbeatIntake::kSignedBytes);
    while (!shuttingDown()) {
        int fd = openHeartbeatSocket(port);
        if (fd < 0) {
            dprintfx(D::ALWAYS, "HB: %s:: cannot listen on port %d. errno=%d\n", label, port, errno);
            // Keeps a port that is taken by another process from turning the retry into a busy
            // loop.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        while (!shuttingDown()) {
            // A signed heartbeat is longer than a plain one.
            const size_t most = HeartbeatIntake::readSize();
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(fd, buffer.data(), most, 0, reinterpret_cast<sockaddr *>(&from),
                                 &fromLength);
            if (n < 0) {
                // An interrupted call is no fault of the socket; going round again also tests the
                // shutdown flag.
                if (errno == EINTR) continue;
                dprintfx(D::ALWAYS, "HB: %s:: recvfrom() on %d returned error. errno=%d\n", label,
                         port, errno);
                break;
            }
            intake_.accept(buffer.data(), static_cast<size_t>(n), from, tree_, nowMillis());
        }
        close(fd);
    }
    dprintfx(D::ALWAYS, "HB: %s:: Returning because Regional manager is shutting down\n", label);
}

void RegMgrDaemon::updateLoop() {
    static const char *const label = "static void RegMgrDaemon::adapterStatusUpdate()";
    for (;;) {
        intake_.wait();
        // Let a burst gather, so it is applied at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Everything queued during the wait and the pause comes out together. The time of each
        // beat was fixed in listenLoop(), so the pause doesn't make any heartbeat look later than
        // it was.
        const std::vector<HeartbeatIntake::Beat> batch = intake_.take();
        if (logWants(D::GENERAL))
            dprintfx(D::JOBFLOW, "HB: %s:: Heartbeat queue size is %zu\n", label, batch.size());
        std::vector<AdapterStatusTree::Change> up = HeartbeatIntake::apply(tree_, batch);
        if (up.empty()) continue;
        // The machine states are brought up to date before the change is posted, so the sending
        // thread finds them settled when it wakes.
        updateMachineStates(up);
        dprintfx(D::JOBFLOW, "HB: %s: Posting status change event\n", label);
        postStatusChange(std::move(up), {});
    }
}

void RegMgrDaemon::checkStatus(int64_t now) {
    static const char *const label = "virtual void RegMgrDaemon::StatusManagementTimer::IntervalAction()";
    dprintfx(D::COMMAND, "%s entered\n", label);
    // Both times are in milliseconds here: an interval of 30 seconds is passed as 30000 beside a
    // now from nowMillis(). Interval and retries are read afresh on every pass, so a
    // reconfiguration takes effect at the next one.
    AdapterStatusTree::Pass pass = tree_.check(now, interval_.load() * 1000, retries_.load());
    // Kept in a variable because pass.down is moved away further down, while the dumps and the
    // closing message still need the answer.
    const bool changed = !pass.down.empty();
    if (changed) {
        updateMachineStates(pass.down);
        if (logWants(D::GENERAL))
            for (size_t i = 0; i < pass.down.size(); ++i)
                dprintfx(D::JOBFLOW, "HB:%s:: Status change queue entry[%zu]: machine=%s ipaddr=%s\n",
                         label, i, pass.down[i].machine.c_str(), pass.down[i].address.c_str());
    }
    if (changed || !pass.subnetsDown.empty())
        postStatusChange(std::move(pass.down), std::move(pass.subnetsDown));
    if (changed) {
        tree_.dumpPath();
        tree_.dumpSubnets();
        dumpRegionMachineNames();
    }
    dprintfx(D::COMMAND, "%s exiting(%d)\n", label, changed ? 2 : 1);
}

// Derives each machine's state from all of its interfaces, not just from the changed ones. A
// machine is up as long as one interface is: if one of two goes down, anyUp stays true and nothing
// is set. A machine in HB_UNKNOWN with no interface up stays there, since only one that was HB_UP
// can go to HB_DOWN.
void RegMgrDaemon::updateMachineStates(const std::vector<AdapterStatusTree::Change> &changes) {
    std::vector<std::string> seen;
    for (const AdapterStatusTree::Change &c : changes) {
        // Several interfaces of one machine may be in the same batch; the first of them already
        // settles the machine's state.
        if (std::find(seen.begin(), seen.end(), c.machine) != seen.end()) continue;
        seen.push_back(c.machine);
        auto *m = dynamic_cast<RegMgrMachine *>(Machine::find_machine(string(c.machine.c_str()), 1));
        if (!m) {
            dprintfx(D::ALWAYS, "HB: Machine was not found for hostname %s\n", c.machine.c_str());
            continue;
        }
        // Read before the machine is locked, so the tree's lock is not taken while holding the
        // machine's.
        const AdapterHeartbeatField::States states = tree_.statesOf(c.machine);
        const bool anyUp = std::any_of(states.begin(), states.end(),
                                       [](const auto &s) { return s.second == HB_UP; });
        m->lock();
        const int was = m->machineHeartbeatStatusValue();
        if (was == HB_UP && !anyUp) {
            dprintfx(D::JOBFLOW, "HB: Setting machine %s to HB_DOWN state\n", c.machine.c_str());
            m->setMachineHeartbeatStatusValue(HB_DOWN);
        } else if (was != HB_UP && anyUp) {
            if (logWants(D::GENERAL))
                dprintfx(D::JOBFLOW, "HB: Setting machine %s to HB_UP state\n", c.machine.c_str());
            m->setMachineHeartbeatStatusValue(HB_UP);
        }
        m->unlock();
        m->rel_ref("void RegMgrDaemon::updateMachineStates()");
    }
}

// Called from the update thread and from the status timer. New entries are appended to what is
// still waiting, so changes posted while the sender is busy pile up and go out together in its
// next round.
void RegMgrDaemon::postStatusChange(std::vector<AdapterStatusTree::Change> changes,
                                    std::vector<std::string> subnetsDown) {
    std::lock_guard<std::mutex> hold(statusChangeLock_);
    for (AdapterStatusTree::Change &c : changes) statusChanges_.push_back(std::move(c));
    for (std::string &s : subnetsDown) subnetMails_.push_back(std::move(s));
    // The flag outlives the notification: if the sender isn't waiting at this moment, it finds the
    // flag set when it next looks and doesn't sleep through the change.
    statusChangePending_ = true;
    statusChangePosted_.notify_one();
}

// Reports and mail --------------------------------------------------------

void RegMgrDaemon::sendLoop() {
    static const char *const label = "static void RegMgrDaemon::sendAdapterStatus()";
    for (;;) {
        std::vector<AdapterStatusTree::Change> changes;
        std::vector<std::string> mails;
        {
            std::unique_lock<std::mutex> hold(statusChangeLock_);
            statusChangePosted_.wait(hold, [this] { return statusChangePending_; });
            dprintfx(D::JOBFLOW, "HB: %s: status change event was received\n", label);
            // Swapping takes everything and leaves the shared lists empty. The lock is then
            // dropped, so mail and reports, which may be slow, don't block the threads that post
            // changes.
            changes.swap(statusChanges_);
            mails.swap(subnetMails_);
            statusChangePending_ = false;
        }
        if (logWants(D::GENERAL))
            dprintfx(D::JOBFLOW, "HB: %s:: Status change queue size is %zu\n", label, changes.size());
        // The daemon's own interfaces are looked at when a change comes in, because a failed local
        // interface makes others look silent.
        checkOwnInterfaces();
        for (const std::string &subnet : mails) {
            dprintfx(D::JOBFLOW, "Sending region manager subnet failure mail notification to administrators.\n");
            string line;
            dprintfToBuf(line, D::ALWAYS, 20, 68, "%1$s: The subnet %2$s is down.\n", myName(),
                         subnet.c_str());
            mailAdministrators("Tarv Region Notification", line.c_str());
        }
        // A post may carry only subnets that went down; the mail is then all there is to send.
        if (changes.empty()) continue;
        for (const AdapterStatusTree::Change &c : changes)
            dprintfx(D::JOBFLOW, "HB: Sending status for %s:%s.\n", c.machine.c_str(), c.address.c_str());
        dprintfx(D::JOBFLOW, "HB: SendHeartbeatStatus to central manager.\n");
        // Each manager gets a report of its own, built for its route. If one can't be built, null
        // comes back and the other is still tried.
        if (auto *cm = reportFor(changes, ZQ_ROUTE_CM)) queueNegotiator(cm);
        dprintfx(D::JOBFLOW, "HB: SendHeartbeatStatus to resource manager.\n");
        if (auto *rm = reportFor(changes, ZQ_ROUTE_RESMGR)) queueResourceManager(rm);
    }
}

SendHeartbeatStatus *RegMgrDaemon::reportFor(const std::vector<AdapterStatusTree::Change> &changes,
                                              int target) {
    auto *t = new SendHeartbeatStatus(changes, target);
    if (t->complete()) return t;
    // A report cut short would tell the managers of fewer machines than
    // changed; the next change reports them whole.
    dprintfx(D::ALWAYS, "HB: A heartbeat status report could not be built; it is not sent.\n");
    delete t;
    return nullptr;
}

void RegMgrDaemon::checkOwnInterfaces() {
    // Held to the end, mailing included. ownInterfaces() takes settingsLock_ inside it, so code
    // holding settingsLock_ must not ask for this lock.
    std::lock_guard<std::mutex> hold(downInterfaceLock_);
    const int64_t now = nowSeconds();
    // Limits the check to once per heartbeat interval, in seconds on both sides, however often
    // changes come in: with an interval of 30, a call 12 seconds after the last check returns at
    // once.
    if (now - lastOwnCheck_ < interval_.load()) return;
    lastOwnCheck_ = now;
    std::vector<AdapterStatusTree::Interface> down;
    for (const AdapterStatusTree::Interface &i : ownInterfaces())
        if (AdapterStatusTree::usable(i.address) && !addressIsUp(i.address))
            down.push_back(i);
    // Recovered interfaces leave the list first. One that fails again later is then new to the
    // loop below and is mailed again, whereas one that stays down remains listed and is not.
    // erase() returns the next position, so the loop advances by itself only when it keeps an
    // entry.
    for (auto it = downInterfaces_.begin(); it != downInterfaces_.end();) {
        const bool still = std::any_of(down.begin(), down.end(),
                                       [&](const auto &i) { return i.name == *it; });
        if (still) {
            ++it;
            continue;
        }
        dprintfx(D::JOBFLOW, "Region manager adapter %s has been UP now.\n", it->c_str());
        it = downInterfaces_.erase(it);
    }
    for (const AdapterStatusTree::Interface &i : down) {
        if (std::find(downInterfaces_.begin(), downInterfaces_.end(), i.name) != downInterfaces_.end())
            continue;
        downInterfaces_.push_back(i.name);
        dprintfx(D::JOBFLOW, "Sending region manager adapter failure mail notification to administrators.\n");
        const std::string subnet = AdapterStatusTree::dotted(AdapterStatusTree::subnetOf(i.address, i.netmask));
        string line;
        dprintfToBuf(line, D::ALWAYS, 20, 67,
                     "%1$s: The region manager interface %2$s with IP address %3$s connected to subnet %4$s is down.\n",
                     myName(), i.name.c_str(), i.address.c_str(), subnet.c_str());
        mailAdministrators("Tarv Region Notification", line.c_str());
    }
}

// Builds a two-line mail, first the reporting machine and then the given line. The second line is
// also logged before sending, so the failure is on record even when the mail doesn't go out.
void RegMgrDaemon::mailAdministrators(const std::string &subject, const std::string &second) {
    ZqCluster *c = cluster();
    string recipients;
    if (c)
        for (const string &name : c->administrators()) recipients += name + " ";
    LocalMailer mail;
    mail.initialize(recipients, string(), string(subject.c_str()));
    string first;
    dprintfToBuf(first, D::ALWAYS, 20, 66,
                 "%1$s: Failure report from region manager daemon on machine: %2$s\n", myName(),
                 Socket::localHostName().c_str());
    // The text goes in as an argument to "%s", so a percent sign in a host or interface name isn't
    // read as a format.
    mail.append_line("%s", first.c_str());
    dprintfx(D::ALWAYS, "%s", second.c_str());
    mail.append_line("%s", second.c_str());
    if (mail.send() != 0) dprintfx(D::ALWAYS, "%s: The mail to the administrators could not be sent.\n", myName());
}

// Frame hooks -------------------------------------------------------------

int RegMgrDaemon::netprocessStreamPort() {
    return static_cast<int>(clusterInt(Kw::REGION_MGR_PORT, kDefaultPort));
}

// The path is worked out once and then kept: a directory of /var/comm gives
// /var/comm/regmgr_unix_stream. While no directory is known it stays empty and the next call tries
// again. The returned pointer refers to unixPath_ and must not outlive the daemon.
const char *RegMgrDaemon::netprocessUnixPath() {
    if (unixPath_.empty()) {
        string dir = commDirectory();
        if (dir.empty()) dir = clusterText(Kw::COMM);
        if (!dir.empty()) unixPath_ = dir + "/" + kUnixStreamFile;
    }
    return unixPath_.c_str();
}

void RegMgrDaemon::form_logfilename(string &name) { name = clusterText(Kw::REGION_MGR_LOG); }
uint64_t RegMgrDaemon::get_debugflags() {
    // D::ALWAYS is added to whatever is configured, so a debug setting of 0 still leaves startup,
    // error and shutdown messages in the log.
    return static_cast<uint64_t>(clusterInt(Kw::REGION_MGR_DEBUG, 0)) | D::ALWAYS;
}
long RegMgrDaemon::get_max_log_size() { return static_cast<long>(clusterInt(Kw::MAX_REGION_MGR_LOG, 0)); }
int RegMgrDaemon::get_max_logbuffer_size() {
    return static_cast<int>(clusterInt(Kw::REGION_MGR_LOG_BUFFER, 0));
}
int RegMgrDaemon::get_trunc_on_open() {
    return static_cast<int>(clusterInt(Kw::REGION_MGR_TRUNC_LOG_ON_OPEN, 0));
}
int RegMgrDaemon::negotiatorPort() {
    return static_cast<int>(clusterInt(Kw::NEGOTIATOR_STREAM_PORT, 9614));
}
int RegMgrDaemon::resourceManagerPort() {
    return static_cast<int>(clusterInt(Kw::RESOURCE_MGR_PORT, 9618));
}

// Covers the two daemons this one addresses with separate datagram and stream ports; other routes
// are left to the base class. The numbers are used only while no cluster is loaded.
int RegMgrDaemon::daemonPort(int routeKind, SocketType type) {
    const bool dgram = type == ZQ_SOCKET_DGRAM;
    switch (routeKind) {
        case ZQ_ROUTE_MASTER:
            return static_cast<int>(dgram ? clusterInt(Kw::MASTER_DGRAM_PORT, 9617)
                                          : clusterInt(Kw::MASTER_STREAM_PORT, 9616));
        case ZQ_ROUTE_STARTD:
            return static_cast<int>(dgram ? clusterInt(Kw::STARTD_DGRAM_PORT, 9615)
                                          : clusterInt(Kw::STARTD_STREAM_PORT, 9611));
        default: return ZqNetProcess::daemonPort(routeKind, type);
    }
}

void RegMgrDaemon::handleSigterm() {
    dprintfx(D::ALWAYS, "Killed by SIGTERM\n");
    shutdown();
}

void RegMgrDaemon::handleSigquit() {
    dprintfx(D::ALWAYS, "Killed by SIGQUIT\n");
    shutdown();
}

void RegMgrDaemon::handleSigint() {
    dprintfx(D::ALWAYS, "Killed by SIGINT\n");
    shutdown();
}

// Reloads the configuration in the running process. The print comes after reconfig() so that it
// shows the new values; the heartbeat port in it is still the one from startup.
void RegMgrDaemon::handleSighup() {
    dprintfx(D::ALWAYS, "Signalled by SIGHUP\n");
    reconfig();
    printConfig();
}

// Only reads and logs, changing no state. The region machine list appears only with job flow
// logging on, as dumpRegionMachineNames() tests for it.
void RegMgrDaemon::handleSigusr2() {
    dprintfx(D::ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
    printConfig();
    tree_.dumpPath();
    tree_.dumpSubnets();
    dumpRegionMachineNames();
    dprintfx(D::ALWAYS, "~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*\n");
}
