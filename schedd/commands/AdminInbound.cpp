/*
 * Carries out administrative orders on the daemon: drain, resume, flush, accounting switches and
 * the purge of machines. The first three pass straight to the daemon object and send no answer
 * themselves. The two accounting commands share one do_command and differ in the bit and texts
 * their constructors supply. The purge decodes a parameter object, acknowledges it, and then goes
 * through a chain of identity and permission checks, each of which ends the command with a log
 * line or a plain return, before any host is purged.
 */
#include "schedd/commands/AdminInbound.h"

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/security/CredHalvane.h"
#include "runtime/security/UserDatabase.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"

// Compares the name exactly with each configured entry. Without a current configuration or cluster
// nobody counts as an administrator.
bool isClusterAdministrator(const string &name) {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    if (!c) return false;
    for (const string &admin : c->administrators())
        if (admin == name) return true;
    return false;
}

// Reports success even when there is no daemon object to drain; resume and flush below do the
// same.
void DrainInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->drainCommand(false);
    status_ = 1;
}

void ResumeInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->resumeCommand();
    status_ = 1;
}

void FlushInboundTransaction::do_command() {
    if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->flushCommand();
    status_ = 1;
}

void AccountingSwitchInbound::do_command() {
    dprintfx(D::COMMAND, "%s", trace_);
    ZqStream &s = stream();
    s.decode();
    Element *element = nullptr;
    status_ = Element::route_decode(s, element);
    if (!status_ || !element) {
        dprintfx(D::ALWAYS, "%s: Error routing control value for %s", __PRETTY_FUNCTION__,
                 className_);
        status_ = 0;
        return;
    }
    ElementHolder held(element);
    int value = 0;
    // Any nonzero value means on, so 1 and 5 act alike. An element of another type changes no
    // switch, yet the answer below is still sent.
    if (element->sub_type() == ZQ_TYPE_INT && element->to_int(value)) {
        dprintfx(D::ALWAYS, "%s", value ? on_ : off_);
        if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->accountingSwitch(bit_, value != 0);
    }
    status_ = send_ack(1);
}

ControlAccountingCommand::ControlAccountingCommand(ZqStream &stream, Machine *peer)
    : AccountingSwitchInbound(stream, peer, HistoryOwner::kJobAccounting,
                              "@@@ ControlAccounting\n",
                              "ControlAccountingCommand",
                              "Request received to resume accounting\n",
                              "Request received to disable accounting\n") {}

ControlReservationAccountingCommand::ControlReservationAccountingCommand(ZqStream &stream,
                                                                         Machine *peer)
    : AccountingSwitchInbound(
          stream, peer, HistoryOwner::kReservationAccounting,
          "@@@ ControlReservationAccounting\n",
          "ControlReservationAccountingCommand",
          "Request received to resume reservation accounting\n",
          "Request received to disable reservation accounting\n") {}

ControlInboundTransaction::~ControlInboundTransaction() {
    // The parameters are kept in a member and freed here, so the many early returns of do_command
    // need no cleanup of their own.
    if (parms_) parms_->deallocate();
}

void ControlInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ Purge\n");
    ZqStream &s = stream();
    s.decode();
    Element *element = nullptr;
    status_ = Element::route_decode(s, element);
    // An element of another type is freed and then treated as not received; the static_cast
    // further down relies on this check.
    if (status_ && element && element->sub_type() != ZQ_TYPE_CONTROL_PARMS) {
        element->deallocate();
        element = nullptr;
    }
    if (!status_ || !element) {
        dprintfx(D::ALWAYS, "PURGE: Cannot receive cmd parameters from zqrctl.\n");
        status_ = 0;
        return;
    }
    parms_ = static_cast<ControlParms *>(element);
    // The answer confirms that the parameters were read, not that the purge is allowed. Later
    // refusals do not reach the sender through it and show up in the log at most.
    status_ = send_ack(1);
    UserEntry local;
    // The sign is tested before the cast because uid_t is unsigned on the usual platforms: -1
    // would turn into a very large id.
    if (parms_->userId < 0 || lookUpUserById(static_cast<uid_t>(parms_->userId), local) != 0) {
        dprintfx(D::ALWAYS, "PURGE: Invalid userid %d specified by zqrctl.\n", parms_->userId);
        return;
    }
    // Id and name in the request must describe the same local account, so id 500 sent with the
    // name of user 501 stops here.
    if (!(local.name == parms_->userName)) {
        dprintfx(D::ALWAYS,
                 "PURGE: Sender's %s name does not match userid name %s for id %d on this "
                 "system.\n",
                 parms_->userName.c_str(), local.name.c_str(), parms_->userId);
        return;
    }
    // The request's user is a claim: it must be the user the connection
    // proved.
    const PeerIdentity &peer = currentPeerIdentity();
    // A connection that proved no user is refused as well, whatever the request says.
    if (!peer.isUser() || peer.uid != local.uid) {
        dprintfx(D::ALWAYS,
                 "PURGE: The request names user id %d, but the connection proved %s.\n",
                 parms_->userId,
                 peer.isUser() ? string::format("user id %d", static_cast<int>(peer.uid)).c_str()
                               : "no user");
        return;
    }
    // With CredHalvane configured, membership in its administrator group decides and the cluster's
    // administrator list is not consulted; otherwise the list decides, by the local account name.
    if (CredHalvane::configured()) {
        if (!CredHalvane::userInSecAdminGroup(peer)) return;
    } else if (!isClusterAdministrator(local.name)) {
        dprintfx(D::ALWAYS, "PURGE: Only ZQ admin is permitted to issue control commands.\n");
        return;
    }
    if (parms_->hosts.empty()) {
        dprintfx(D::ALWAYS, "PURGE: No host specified.\n");
        return;
    }
    for (const string &host : parms_->hosts) {
        dprintfx(D::ALWAYS, "PURGE: Purging machine %s.\n", host.c_str());
        if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->purgeCommand(host);
    }
}
