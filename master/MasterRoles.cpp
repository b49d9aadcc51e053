// Manager-role failover for the central-manager, resource-manager and
// region-manager roles (the last for this machine's region):
// the lists, the stand-by check, taking the role over and stepping back,
// heartbeats, requests, retiring notices and the local daemons' time-outs.
// The role state changes under roleLock_; a role daemon is started or
// stopped, and mail is sent, only after that lock is released.
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "master/ManagerRole.h"
#include "master/RoleTexts.h"
#include "master/Master.h"
#include "master/RoleRecord.h"
#include "master/commands/ManagerNotices.h"
#include "master/commands/RoleCommands.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/ErrorLog.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/process/Routes.h"
#include "runtime/sync/Thread.h"

namespace {

// Indexed by the role number, as roles_ and kRoleTexts are, so the three must keep the same order.
const char *const kRecords[] = {"Tarv_CM", "Tarv_RESD", "Tarv_RegMgr"};
constexpr int kMailedLines = 20;
constexpr int kUnableLines = 5;

// Allocated by mailLater and deleted by mailBody. The text is copied, but the subject is a bare
// pointer, so the string behind it has to outlive the mail thread.
struct Mail {
    Master *master;
    const char *subject;
    string text;
    int lines;
};

void mailBody(void *arg) {
    Mail *mail = static_cast<Mail *>(arg);
    mail->master->mail_to_admin(mail->subject, mail->text, mail->lines);
    delete mail;
}

// Mail waits for the mail program: it goes on a thread of its own.
void mailLater(Master *master, const char *subject, const string &text, int lines) {
    auto *mail = new Mail{master, subject, text, lines};
    // A negative result means mailBody will never run, so the block still belongs to this function
    // and is deleted here.
    if (Thread::start(&mailBody, mail, "role mail") < 0) {
        dprintfx(D::ALWAYS, "The mail \"%s\" cannot be sent: no thread for it.\n", text.c_str());
        delete mail;
    }
}

// The format must hold one %s and nothing else that takes an argument. Results longer than 511
// characters are cut off.
string formatted(const char *format, const string &value) {
    char text[512];
    std::snprintf(text, sizeof text, format, value.c_str());
    return string(text);
}

// This machine's region, empty when it has none.
string localRegion() {
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *local = config ? config->findMachine(Socket::localHostName()) : nullptr;
    if (!local) return string();
    // Copied before the reference is given back, since the stanza must not be read after that.
    const string region = local->region();
    local->rel_ref("string localRegion()");
    return region;
}

// The order of the list is the order of precedence: the first machine is the primary, and each
// later one stands by for those before it. A region role without a known region gives an empty
// list.
std::vector<string> configuredList(ZqCluster &c, int role) {
    if (role == Master::ROLE_CM) return c.centralManagers();
    if (role == Master::ROLE_RESD) return c.resourceManagers();
    ZqRegion *region = c.getRegion(localRegion());
    if (!region) return {};
    std::vector<string> managers = region->regionManagers();
    region->rel_ref("std::vector<string> configuredList(ZqCluster&, int)");
    return managers;
}

}  // namespace

// Gives the first match by Machine::nameCompare, or -1 for a host not in the list. Callers hold
// roleLock_, because the index means nothing once the list is rebuilt.
int ManagerRole::find(const string &host) const {
    for (size_t i = 0; i < list.size(); ++i)
        if (Machine::nameCompare(list[i].host, host) == 0) return static_cast<int>(i);
    return -1;
}

// Makes entry i the supposed holder and counts it as heard just now. Without the fresh time, the
// next check_on could find an old one and declare the machine silent at once. The index must be
// within the list.
void ManagerRole::expect(int i, time_t now) {
    expected = i;
    list[i].alive = 1;
    list[i].heard = now;
}

void RoleTimer::do_action() {
    if (Master::theMaster) Master::theMaster->role_tick(role_);
}

// A snapshot only: the role can move as soon as the lock is released.
bool Master::roleActive(int role) {
    std::lock_guard<std::mutex> guard(roleLock_);
    return roles_[role].state == ManagerRole::ACTIVE;
}

// Rebuilds the role from the configuration in two locked sections, with the daemon's validation
// between them outside the lock. In that gap an alternate is still in state NONE, so role_tick
// neither checks nor sends for it. Call it before role_parameters, which picks the timer period
// from the primary and alternate flags set here.
void Master::role_init(int role) {
    const RoleText &t = kRoleTexts[role];
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    const std::vector<string> names = c ? configuredList(*c, role) : std::vector<string>();
    const time_t now = std::time(nullptr);
    const string here = Socket::localHostName();
    bool unable = false, alternate = false;
    const string region = role == ROLE_REGMGR ? localRegion() : string();
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        ManagerRole &r = roles_[role];
        r.state = ManagerRole::NONE;
        r.expected = 0;
        // -1 stands for a machine that is not in the list; check_on and send_heartbeats test for
        // it.
        r.own = -1;
        // Cleared first: a machine taken out of its region holds no role.
        r.primary = r.alternate = false;
        r.list.clear();
        if (role == ROLE_REGMGR) {
            if (region.empty()) {
                dprintfx(D::ALWAYS, "No region definition.\n");
                return;
            }
            dprintfx(D::ALWAYS, "This machine is in region %s.\n", region.c_str());
        }
        r.recordDir = c ? c->stringValue(Kw::LOG) : string();
        // A record left by an earlier move would contradict the fresh start, where the first
        // machine of the list holds the role.
        removeRoleRecord(r.recordDir, kRecords[role]);
        for (const string &name : names) {
            // Entries start as alive and just heard, so a stand-by waits a full time-out before it
            // calls a machine silent.
            r.list.push_back(RoleEntry{name, now, 1});
            dprintfx(D::GENERAL, "Adding machine %s to %s\n", name.c_str(), t.listName);
            // With the list A, B, C, machine B gets own = 1 and becomes an alternate. If a machine
            // is listed twice the later place is kept, except that the primary is put back to 0
            // below.
            if (isThisMachine(name)) r.own = static_cast<int>(r.list.size()) - 1;
        }
        if (names.empty()) return;
        dprintfx(D::ALWAYS, t.holder, names.front().c_str());
        if (isThisMachine(names.front())) {
            r.primary = true;
            r.own = 0;
            r.state = ManagerRole::ACTIVE;
            r.changed = now;
            dprintfx(D::ALWAYS, t.primary, here.c_str());
        } else if (r.own > 0) {
            r.alternate = alternate = true;
            dprintfx(D::ALWAYS, t.alternate, here.c_str());
        }
    }
    // Until a role moves, its holder is the first machine of its list.
    changeLastKnown(role, names.front(), false);
    if (!alternate) return;
    static const char *const label = "void Master::role_init(int)";
    // This object serves only to test whether the daemon could run here; startRoleDaemon allocates
    // another when the role is taken over.
    DaemonProcess *d = DaemonProcess::allocateDaemonProcess(t.slot);
    d->get_ref(label);
    unable = d->validate() < 1;
    d->rel_ref(label);
    std::lock_guard<std::mutex> guard(roleLock_);
    ManagerRole &r = roles_[role];
    if (unable) {
        if (t.cannotServe) dprintfx(D::ALWAYS, t.cannotServe, here.c_str());
        QVD_ERROR_LOG(ErrorLogId::kError, t.cannotServeError, here.c_str());
        mailLater(this, Catalog::text(20, 32, "Tarvex Problem\n"), t.cannotServeMail, kUnableLines);
        // The state stays NONE, so this machine never takes the role over, but notify_locked still
        // accepts news of a holder from others.
        r.alternate = false;
        return;
    }
    r.state = ManagerRole::STANDBY;
    r.changed = now;
}

// The timer counts in milliseconds and the product is an int, so seconds may be at most 2,147,483.
void Master::role_period(int role, int seconds) {
    RoleTimer &timer = role == ROLE_CM ? cmrTimer_ : role == ROLE_RESD ? resdrTimer_ : regmgrrTimer_;
    timer.update_interval(seconds * 1000);
}

void Master::role_parameters(int role, int interval, int timeout) {
    int period = 0;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        ManagerRole &r = roles_[role];
        r.interval = interval;
        r.timeout = timeout;
        // Zero makes both times look long past, so the first tick after this call checks or sends
        // without waiting out another period.
        r.lastCheck = r.lastSent = 0;
        // A primary ticks at the heartbeat interval, an alternate at the time-out. Any other
        // machine keeps period 0 and its timer is not touched.
        if (r.primary) period = interval;
        else if (r.alternate) period = timeout;
    }
    if (period > 0) role_period(role, period);
    if (role == ROLE_RESD) {
        // The active job-queue daemons are asked of the resource manager by
        // its holder's master.
        if (roleActive(ROLE_RESD))
            scheddHostTimer_.arm();
        else
            scheddHostTimer_.update_interval(0);
    }
}

// Decides under roleLock_ and acts after it: check_on only returns the change, and apply carries
// it out once the lock is free.
void Master::role_tick(int role) {
    const time_t now = std::time(nullptr);
    RoleChange change;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        ManagerRole &r = roles_[role];
        if (r.state == ManagerRole::STANDBY && now - r.lastCheck >= r.timeout) {
            r.lastCheck = now;
            change = check_on(role, now);
        }
        if (r.state == ManagerRole::ACTIVE && now - r.lastSent >= r.interval) {
            r.lastSent = now;
            send_heartbeats(role);
        }
    }
    apply(role, change);
}

// Needs roleLock_. Moves down the list one machine per check, so each alternate gets a period to
// step up. With A, B, C seen from C (own = 2), A's silence moves expected from 0 to 1. If a
// heartbeat from B has arrived by the next check, nothing happens; otherwise 1 + 1 equals own and
// C takes over.
Master::RoleChange Master::check_on(int role, time_t now) {
    ManagerRole &r = roles_[role];
    // Only machines ahead of this one matter; those behind it can never make it wait.
    for (int i = 0; i < r.own; ++i)
        if (now - r.list[i].heard >= r.timeout) r.list[i].alive = 0;
    if (r.own < 0 || r.list[r.expected].alive) return RoleChange{};
    dprintfx(D::ALWAYS, kRoleTexts[role].silent, r.list[r.expected].host.c_str());
    if (r.expected + 1 == r.own) return enter_state(role, now);
    ++r.expected;
    return RoleChange{};
}

// Needs roleLock_. Heartbeats go out at once so that the machines further down see a live holder
// and do not step up too. The daemon itself is started later, by apply.
Master::RoleChange Master::enter_state(int role, time_t now) {
    ManagerRole &r = roles_[role];
    r.expect(r.own, now);
    r.state = ManagerRole::ACTIVE;
    r.changed = now;
    send_heartbeats(role);
    return RoleChange{RoleChange::TAKE_OVER, r.interval};
}

// Needs roleLock_. The index is the machine that gets the role, and it must come before this one
// in the list. That machine handles the notice in role_retiring.
Master::RoleChange Master::exit_state(int role, int index, time_t now) {
    ManagerRole &r = roles_[role];
    const string to = r.list[index].host;
    ZqMachine *machine = Machine::get_machine(to);
    auto *retiring = new RoleNoticeOut(kRoleTexts[role].retiring, ZQ_SOCKET_STREAM, to, nullptr);
    // A message that was not queued still belongs to the caller and has to be deleted.
    if (!machine || !machine->queueStreamMaster(retiring)) delete retiring;
    r.state = ManagerRole::STANDBY;
    r.changed = now;
    // The new holder gets a full time-out before this machine may find it silent.
    r.expect(index, now);
    return RoleChange{RoleChange::STEP_BACK, r.timeout};
}

// Must be called without roleLock_: changeLastKnown takes that lock itself, and locking a
// std::mutex twice on one thread is undefined, typically a deadlock. A RoleChange of neither kind
// does nothing, so callers pass their result on without testing it.
void Master::apply(int role, const RoleChange &change) {
    const RoleText &t = kRoleTexts[role];
    const string here = Socket::localHostName();
    if (change.kind == RoleChange::TAKE_OVER) {
        dprintfx(D::ALWAYS, t.takeOver, here.c_str());
        QVD_ERROR_LOG(ErrorLogId::kNotice, t.takeOverError, here.c_str());
        startRoleDaemon(t.slot);
        changeLastKnown(role, here, true);
        // The timer ran at the time-out while standing by; a holder has to tick at the
        // shorter-lived heartbeat interval instead. Stepping back reverses this.
        role_period(role, change.period);
        mailLater(this, Catalog::text(20, 32, "Tarvex Problem\n"),
                  Catalog::text(20, t.recoveryNumber, t.recovery), kMailedLines);
        if (role == ROLE_RESD) scheddHostTimer_.arm();
    } else if (change.kind == RoleChange::STEP_BACK) {
        dprintfx(D::ALWAYS, t.stepBack, here.c_str());
        // Not every role need have this text; a null one is skipped.
        if (t.stepBackError) QVD_ERROR_LOG(ErrorLogId::kNotice, t.stepBackError, here.c_str());
        stopRoleDaemon(t.slot);
        role_period(role, change.period);
        mailLater(this, Catalog::text(20, 41, "Tarvex Information\n"),
                  Catalog::text(20, t.standbyNumber, t.standby), kMailedLines);
        if (role == ROLE_RESD) scheddHostTimer_.update_interval(0);
    }
}

void Master::send_heartbeats(int role) {
    ManagerRole &r = roles_[role];
    // Without this test, -1 would turn into index 0 below and the whole list would get heartbeats.
    if (r.own < 0) return;
    // Only machines after this one are told: in A, B, C, D an active B sends to C and D. An
    // earlier machine that returns makes itself known by its own heartbeats.
    for (size_t i = static_cast<size_t>(r.own) + 1; i < r.list.size(); ++i) {
        const string &host = r.list[i].host;
        auto *beat = new RoleHeartbeatOut(kRoleTexts[role].heartbeat, ZQ_SOCKET_DGRAM, host);
        if (!Routes::queueToDaemon(host, ZQ_ROUTE_MASTER, beat, ZQ_SOCKET_DGRAM))
            dprintfx(D::ALWAYS, "%s: No heartbeat can be sent to %s.\n", myName(), host.c_str());
    }
}

// Asks every listed machine who holds the role; role_request answers only where the role is
// active. The names are copied so that the lock is not held while sending.
void Master::send_requests(int role) {
    std::vector<string> hosts;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        for (const RoleEntry &e : roles_[role].list) hosts.push_back(e.host);
    }
    dprintfx(D::ALWAYS, kRoleTexts[role].requests, static_cast<int>(hosts.size()));
    for (const string &host : hosts) {
        dprintfx(D::ALWAYS, kRoleTexts[role].requestTo, host.c_str());
        ZqMachine *machine = Machine::get_machine(host);
        auto *request = new RoleRequestOut(kRoleTexts[role].request, host);
        if (!machine || !machine->queueStreamMaster(request)) delete request;
    }
}

// With recorded false only the names in memory change, as at start, when the holder is simply the
// first in the list. With it true the record file is written too, which needs roleLock_ free for
// reading its directory.
void Master::changeLastKnown(int role, const string &host, bool recorded) {
    if (role == ROLE_CM) {
        if (!(centralManager() == host)) cmChange(host);
    } else if (role == ROLE_RESD) {
        if (!(resourceManager() == host)) resdChange(host);
    } else if (!(regionalManager() == host)) {
        regmgrChange(host);
    }
    setManagerHolder(role, host);
    if (!recorded) return;
    string dir;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        dir = roles_[role].recordDir;
    }
    writeRoleRecord(dir, kRecords[role], host);
    dprintfx(D::ALWAYS, kRoleTexts[role].switching, host.c_str());
}

// A regular heartbeat only refreshes the sender's time. The first one after a silence goes through
// notify_locked, and this is how an acting alternate learns that an earlier machine is back: B
// took over from A with A marked 0, so A's next heartbeat makes B step back.
void Master::role_heartbeat(int role, const string &sender) {
    if (role == ROLE_REGMGR) {
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        if (!c || !c->checkRegionManager(localRegion(), sender)) {
            dprintfx(D::ALWAYS,
                     "BAD_REGMGR_HEARTBEAT: Received a bad RegMgrheartbeat from machine %s, which "
                     "cannot be the region manager for local machine. So I will ignore this "
                     "message\n",
                     sender.c_str());
            return;
        }
    }
    dprintfx(D::GENERAL, "Received heartbeat from machine = %s\n", sender.c_str());
    RoleChange change;
    bool told = false;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        ManagerRole &r = roles_[role];
        const int i = r.find(sender);
        if (i < 0) return;
        // Read before it is overwritten, since the old value tells a return from a routine
        // heartbeat.
        const int wasAlive = r.list[i].alive;
        r.list[i].alive = 1;
        r.list[i].heard = std::time(nullptr);
        // A holder heard again after its silence is announced anew.
        if (wasAlive != 1) change = notify_locked(role, sender, told);
    }
    apply(role, change);
    // Comes after apply, so a daemon that has to stop here is stopped before the new holder is
    // passed on.
    if (told) recordAndTell(role, sender);
}

// The same decision as for a returning heartbeat, but for an explicit notice. The result is true
// when the notice was accepted and the caller should act on it.
bool Master::role_notified(int role, const string &host) {
    RoleChange change;
    bool told = false;
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        change = notify_locked(role, host, told);
    }
    apply(role, change);
    return told;
}

// Needs roleLock_. A primary ignores every notice. An alternate ignores itself and those behind
// it, and yields to or waits for those ahead. A machine with no part in the role accepts any
// holder, with no state to change.
Master::RoleChange Master::notify_locked(int role, const string &host, bool &told) {
    dprintfx(D::ALWAYS, kRoleTexts[role].notified, host.c_str());
    ManagerRole &r = roles_[role];
    told = false;
    if (r.primary) return RoleChange{};
    RoleChange change;
    if (r.alternate) {
        const int i = r.find(host);
        // With own = 1, a notice naming index 2 is refused. A host not in the list gives -1 and
        // passes: it is told on, but moves nothing here.
        if (i >= 0 && i >= r.own) return RoleChange{};
        const time_t now = std::time(nullptr);
        if (i >= 0 && r.state == ManagerRole::ACTIVE)
            change = exit_state(role, i, now);
        else if (i >= 0 && i < r.expected)
            r.expect(i, now);
    }
    told = true;
    return change;
}

void Master::role_request(int role, const string &sender) {
    if (!roleActive(role)) return;
    const string holder = managerHolder(role);
    ZqMachine *machine = Machine::get_machine(sender);
    // The casts give the branches of the conditional one common pointer type, without which it
    // would not compile.
    ManagerNotifyOut *answer =
        role == ROLE_CM     ? static_cast<ManagerNotifyOut *>(new CMnotifyStreamCommandOut(holder))
        : role == ROLE_RESD ? static_cast<ManagerNotifyOut *>(new RESDnotifyStreamCommandOut(holder))
                            : new RegMgrnotifyStreamCommandOut(holder);
    if (!machine || !machine->queueStreamMaster(answer)) delete answer;
}

void Master::role_retiring(int role, const string &sender) {
    const RoleText &t = kRoleTexts[role];
    dprintfx(D::ALWAYS, t.retiringReceived, sender.c_str());
    {
        std::lock_guard<std::mutex> guard(roleLock_);
        // With an interval of 60, a role taken 60 seconds ago is left alone and one taken 61
        // seconds ago has its daemon restarted.
        const ManagerRole &r = roles_[role];
        // A holder that has only just taken the role over keeps its daemon.
        if (r.state != ManagerRole::ACTIVE || std::time(nullptr) - r.changed <= r.interval) return;
    }
    if (t.recycling) {
        ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
        const string program =
            c ? c->stringValue(role == ROLE_CM ? Kw::NEGOTIATOR : Kw::REGION_MGR) : string();
        dprintfx(D::ALWAYS, t.recycling, program.c_str(), sender.c_str());
    }
    // On a thread of its own: the stop waits for the daemon's end, and the
    // connection that brought the notice may carry more.
    auto *recycle = new RoleRecycle{this, t.slot};
    // Once the thread has started, the block belongs to recycleRoleDaemon.
    if (Thread::start(&Master::recycleRoleDaemon, recycle, "role recycle") < 0) {
        dprintfx(D::ALWAYS, "%s: No thread to recycle the role daemon; it keeps running.\n", myName());
        delete recycle;
    }
}

// The stop empties the slot, so the start allocates a fresh daemon instead of revalidating the old
// one. If a shutdown has begun meanwhile, nothing is started again.
void Master::recycleRoleDaemon(void *arg) {
    auto *recycle = static_cast<RoleRecycle *>(arg);
    recycle->master->stopRoleDaemon(recycle->slot);
    recycle->master->startRoleDaemon(recycle->slot);
    delete recycle;
}

// Sorts out a local daemon's report that host did not answer. A wrong name means the local daemons
// are out of date and are told again; a holder elsewhere, or one here without a running daemon,
// leads to requests. Only a daemon that is running here and yet unreachable is mailed about.
void Master::role_timeout(int role, const string &host) {
    const RoleText &t = kRoleTexts[role];
    dprintfx(D::ALWAYS, t.timeoutReceived, host.c_str());
    const string holder = managerHolder(role);
    if (!(host == holder)) {
        dprintfx(D::ALWAYS, t.mismatch, host.c_str(), holder.c_str());
        if (role == ROLE_CM)
            sendLocalCMnotifications();
        else if (role == ROLE_RESD)
            sendLocalRESDnotifications();
        else
            sendLocalRegMgrnotifications();
        return;
    }
    if (!roleActive(role)) {
        send_requests(role);
        return;
    }
    dprintfx(D::ALWAYS, "%s", t.activeHere);
    // Held just for the look at the daemon table and released before any sending.
    daemonListLock_.pr();
    const bool runs = occupied(t.slot);
    daemonListLock_.v();
    if (!runs) {
        send_requests(role);
        return;
    }
    const string text = formatted(t.unreachable, Socket::localHostName());
    dprintfx(D::ALWAYS, "%s", text.c_str());
    mailLater(this, Catalog::text(20, 32, "Tarvex Problem\n"), text, 0);
}

// Hands each role this machine holds as an alternate back to the first machine of the list,
// whether or not that one has been heard. A primary keeps its role.
void Master::retireActiveAlternates() {
    for (int role : {ROLE_CM, ROLE_RESD, ROLE_REGMGR}) {
        RoleChange change;
        {
            std::lock_guard<std::mutex> guard(roleLock_);
            ManagerRole &r = roles_[role];
            if (r.alternate && r.state == ManagerRole::ACTIVE && !r.list.empty())
                change = exit_state(role, 0, std::time(nullptr));
        }
        apply(role, change);
    }
}

void Master::startRoleDaemon(int slot) {
    static const char *const label = "daemon table";
    // Held shared until the start is finished, so a thread wanting it exclusively cannot get in
    // between the test of the flag and the daemon's entry in the table. It is taken before
    // daemonListLock_; keep that order.
    std::shared_lock<std::shared_mutex> guard(shutdownRequests_);
    if (shuttingDownFlag_.load()) return;
    daemonListLock_.p();
    if (DaemonProcess *d = daemons_[slot]) {
        d->revalidate();
    } else {
        DaemonProcess *fresh = DaemonProcess::allocateDaemonProcess(slot);
        // This reference belongs to the table entry and is given back at once if validation fails.
        fresh->get_ref(label);
        if (fresh->validate() == 1) {
            daemons_[slot] = fresh;
            fresh->startDaemonThread();
        } else {
            fresh->rel_ref(label);
        }
    }
    daemonListLock_.v();
}

// Empties the slot under the list lock but waits for the daemon's end after releasing it, so other
// users of the table are not held up. An empty slot leaves nothing to wait for.
void Master::stopRoleDaemon(int slot) {
    std::vector<DaemonProcess *> stopped;
    daemonListLock_.p();
    if (DaemonProcess *d = daemons_[slot]) {
        d->stop();
        stopped.push_back(d);
        daemons_[slot] = nullptr;
    }
    daemonListLock_.v();
    waitForStopped(stopped);
}
