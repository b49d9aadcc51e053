/*
 * Sends and receives the announcements of who holds a manager role. An outgoing notice is one host
 * name and an end of record, retried until its count runs out or the master shuts down. An
 * incoming one is first checked for a sender that belongs to the configuration. If it comes from
 * this machine, the master records itself as holder and spreads the news; if it comes from
 * another, the host named in the body is handed to the master.
 */
#include "master/commands/ManagerNotices.h"

#include "master/Master.h"
#include "runtime/base/Log.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/model/Machine.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

void ManagerNotifyOut::set_thread_control() {
    // An announcement is delivered without the global thread control.
    Thread::loseControl();
}

void ManagerNotifyOut::do_command() {
    ZqStream &s = *stream();
    s.encode();
    // route() fills its argument when the stream decodes, so it is given a copy and host_ stays
    // unchanged for a retry.
    string name = host_;
    if (!s.route(name)) {
        dprintfx(D::ALWAYS, failure_);
        status_ = 0;
        return;
    }
    status_ = s.endofrecord(1) ? 1 : 0;
}

int ManagerNotifyOut::reInit(int) {
    Master *master = Master::theMaster;
    if (master && master->shuttingDown()) {
        dprintfx(D::ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
                 retryName_);
        return kGiveUp;
    }
    // The count is tested before it is lowered, so a value of 2 allows two retries and the third
    // failure gives up.
    const int n = retries_--;
    return n > 0 ? kRetry : kGiveUp;
}

void SendCMDaemonsRunsHereOutboundTransaction::do_command() {
    ZqStream &s = *stream();
    s.encode();
    // The two flags have no labels on the stream, so the startd's must go first and the schedd's
    // second.
    if (!(status_ = s.route(startd_) ? 1 : 0)) {
        dprintfx(D::ALWAYS, "Cannot send startd_runs_here to Negotiator\n");
        return;
    }
    if (!(status_ = s.route(schedd_) ? 1 : 0)) {
        dprintfx(D::ALWAYS, "Cannot send schedd_runs_here to Negotiator\n");
        return;
    }
    status_ = s.endofrecord(1) ? 1 : 0;
}

namespace {

struct NotifyTexts {
    const char *cannotReceive, *received;
};

// Indexed by role_, so the rows must keep the order of the Master::ROLE_ values.
constexpr NotifyTexts kNotifyTexts[] = {
    {"CM_NOTIFY: Cannot receive central manager name.\n",
     "CM_NOTIFY: Received new central manager: %s\n"},
    {"RESD_NOTIFY: Cannot receive resource manager name.\n",
     "RESD_NOTIFY: Received new resource manager: %s\n"},
    {"REGMGR_NOTIFY: Cannot receive region manager name.\n",
     "REGMGR_NOTIFY: Received new region manager: %s\n"},
};

bool configuredMachine(const string &name) {
    static const char *const label = "bool configuredMachine(const string&)";
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config && !name.empty() ? config->findMachine(name) : nullptr;
    if (!stanza) return false;
    // findMachine() returns a stanza with a reference held for the caller. Only its existence
    // matters here, so it is given back at once.
    stanza->rel_ref(label);
    return true;
}

// Whether host may be the region manager of this machine's region.
bool regionManagerHere(const string &host) {
    static const char *const label = "bool regionManagerHere(const string&)";
    ZqConfig *config = ZqConfig::current();
    ZqCluster *c = ZqConfig::this_cluster;
    ZqMachineStanza *local = config ? config->findMachine(Socket::localHostName()) : nullptr;
    if (!local || !c) return false;
    // Copied before the reference is released, since the stanza may not outlive it.
    const string region = local->region();
    local->rel_ref(label);
    // A machine without a region accepts no region manager at all.
    return !region.empty() && c->checkRegionManager(region, host);
}

}  // namespace

void ManagerNotifyIn::do_command() {
    Master *master = Master::theMaster;
    // Who the connection proved, never its name alone: a local process is
    // this machine only as root or the administrator.
    string why;
    const string sender = PeerMachine::of(peer(), why);
    // The sender must be both proved and configured. A notice that fails is only logged, with its
    // body left unread.
    if (!master || sender.empty() || !configuredMachine(sender)) {
        dprintfx(D::ALWAYS, "%s: A manager announcement (%d) from %s, which is not a machine "
                            "of the configuration, is ignored.\n",
                 master ? master->myName() : "Tarv_master", transactionNumber(),
                 sender.empty() ? "an unknown sender" : sender.c_str());
        return;
    }
    if (Master::isThisMachine(sender)) {
        // The role daemon started here announces itself; the body is not
        // used, only passed over for the next request on the connection.
        stream().decode();
        if (!(status_ = stream().skiprecord() ? 1 : 0)) return;
        if (role_ == Master::ROLE_REGMGR) {
            // A region manager running here is announced only if this machine may manage its own
            // region; otherwise neither the holder nor the cluster hears of it.
            if (!regionManagerHere(Socket::localHostName())) {
                dprintfx(D::ALWAYS,
                         "BAD_REGMGR_NOTIFY: Received a bad region manager notify from local "
                         "RegMgr.But local machine cannot be the region manager for local "
                         "machine. So I will ginore this notification.\n");
                return;
            }
            dprintfx(D::ALWAYS, "REGMGR_NOTIFY: Notification received from local RegMgr. "
                                "Forwarding notifications to the cluster.\n");
        }
        master->setManagerHolder(role_, Socket::localHostName());
        switch (role_) {
            case Master::ROLE_CM: master->sendCMnotifications(); break;
            case Master::ROLE_RESD: master->sendRESDnotifications(); break;
            default: master->sendRegMgrnotifications(); break;
        }
        return;
    }
    ZqStream &s = stream();
    s.decode();
    string host;
    // An empty name is treated like one that did not arrive, so a role's holder is never set to
    // nothing from here.
    if (!s.route(host) || host.empty()) {
        dprintfx(D::ALWAYS, kNotifyTexts[role_].cannotReceive);
        return;
    }
    // Checks the host named in the body rather than the sender, because that host is the one that
    // would take the role.
    if (role_ == Master::ROLE_REGMGR && !regionManagerHere(host)) {
        dprintfx(D::ALWAYS,
                 "BAD_REGMGR_NOTIFY: Received a bad region manager notify from machine %s, which "
                 "cannot be the region manager for local machine. So I will ignore this "
                 "notification.\n",
                 host.c_str());
        return;
    }
    dprintfx(D::ALWAYS, kNotifyTexts[role_].received, host.c_str());
    // Nothing is forwarded on this path: only the master on the announcing daemon's own machine
    // sends the notifications around.
    master->managerNotified(role_, host);
}
