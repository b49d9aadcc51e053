/*
 * Decides which peers may send the region manager a transaction, then carries the accepted ones to
 * the daemon. Machine reports are read whole into memory, decoded into the peer's own machine
 * object under its lock, and for SendAllAdapters registered with the daemon. A failed receive or
 * decode sets status_ to 0 and ends the command before the daemon is called.
 */
#include "regmgr/commands/RegMgrInbound.h"

#include <vector>

#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/RecordBytes.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"

namespace {
// The largest adapter report accepted: a bound on what a peer can make
// the daemon hold.
constexpr size_t kMaxRequestBytes = 4u << 20;

// An empty result means the sender is unproved; the reason text is dropped, and both filters
// refuse on empty.
string provedSender(Machine *peer) {
    string why;
    return PeerMachine::of(peer, why);
}

// Whether two names are one machine: equal, or names of one stanza (its
// name and an alias).
bool sameConfiguredMachine(const string &a, const string &b) {
    // Equal names match even when no configuration is loaded.
    if (Machine::nameCompare(a, b) == 0) return true;
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *first = config ? config->findMachine(a) : nullptr;
    ZqMachineStanza *second = config ? config->findMachine(b) : nullptr;
    // Two unknown names both give null, so the first must be non-null before the pointers are
    // compared. The references are released only after that.
    const bool same = first && first == second;
    if (first) first->rel_ref("bool sameConfiguredMachine(const string&, const string&)");
    if (second) second->rel_ref("bool sameConfiguredMachine(const string&, const string&)");
    return same;
}

// Decodes the machine element in bytes into m under its lock; the result.
bool decodeInto(RegMgrMachine &m, const std::vector<char> &bytes) {
    std::unique_ptr<NetRecordStream> s = RecordBytes::reader(bytes);
    Element *element = &m;
    // The bytes are already in memory, so the lock is never held while waiting for the network.
    m.lock();
    // The adapter list is the report's alone.
    m.initAdapters();
    const bool ok = s->route(element) != 0;
    m.unlock();
    return ok;
}
}  // namespace

int FromRegionMachine::commandFilter() {
    RegMgrDaemon *d = RegMgrDaemon::theRegMgr;
    const string sender = provedSender(peer());
    // The proved name must also equal the peer's name, so one region machine cannot report for
    // another. The machine() test matters too: the handlers use its result without a null check.
    if (d && machine() && !sender.empty() && Machine::nameCompare(sender, peer()->name()) == 0 &&
        d->regionMachineConfigured(sender.c_str()))
        return 0;
    dprintfx(D::ALWAYS,
             "%s: Transaction %d from %s, which is no execution-daemon machine of this region, is refused.\n",
             d ? d->myName() : "Tarv_region_mgr", transactionNumber(),
             sender.empty() ? "an unproved sender" : sender.c_str());
    return 1;
}

RegMgrMachine *FromRegionMachine::machine() const { return dynamic_cast<RegMgrMachine *>(peer()); }

void SendAllAdaptersInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ SendAllAdaptersInboundTransaction\n");
    RegMgrMachine *m = machine();
    std::vector<char> bytes;
    // A report may hold at most 4 << 20 = 4194304 bytes.
    if (!RecordBytes::readRest(*stream_, bytes, kMaxRequestBytes)) {
        dprintfx(D::ALWAYS, "SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at %s\n",
                 m->name().c_str());
        status_ = 0;
        return;
    }
    dprintfx(D::COMMAND, "@@@ SendAllAdaptersLocalTransaction from %s\n", m->name().c_str());
    if (!decodeInto(*m, bytes)) {
        dprintfx(D::ALWAYS, "%s: Error receiving machine context from Startd at %s\n",
                 "virtual void SendAllAdaptersLocalTransaction::do_command()", m->name().c_str());
        status_ = 0;
        return;
    }
    // registerAdapters needs the machine lock held, and decodeInto has released it. The mutex is
    // not recursive, so this must stay outside decodeInto's locked section.
    m->lock();
    RegMgrDaemon::theRegMgr->registerAdapters(*m);
    m->unlock();
}

void AdapterStatusInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ AdapterStatusInboundTransaction\n");
    RegMgrMachine *m = machine();
    std::vector<char> bytes;
    // Decoding is tried only after a complete read. Success refreshes the machine's adapter list
    // but does not call registerAdapters.
    if (!RecordBytes::readRest(*stream_, bytes, kMaxRequestBytes) || !decodeInto(*m, bytes)) {
        dprintfx(D::ALWAYS,
                 "AdapterStatusInboundTransaction::do_command: Error receiving machine context from Startd at %s\n",
                 m->name().c_str());
        status_ = 0;
    }
}

void RemoveStartdMonitoringInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ RemoveStartdMonitoringInboundTransaction\n");
    // No field is read from the record: the machine to stop watching is the peer itself.
    stream_->decode();
    stream_->skiprecord();
    RegMgrDaemon::theRegMgr->stopWatching(machine()->name().c_str());
}

int RESDnotifyInboundTransaction::commandFilter() {
    const string sender = provedSender(peer());
    // Membership of the region is not asked here; the sender must be this host, by equal name or
    // shared stanza.
    if (!sender.empty() && sameConfiguredMachine(sender, Socket::localHostName())) return 0;
    dprintfx(D::ALWAYS, "RESD_NOTIFY: A notice from %s, which is not this machine's master, is refused.\n",
             sender.empty() ? "an unproved sender" : sender.c_str());
    return 1;
}

void RESDnotifyInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ RESDnotifyInboundTransaction\n");
    stream_->decode();
    string host;
    // An empty host name counts as a failed receive, so the current resource manager is left
    // alone.
    if (!stream_->route(host) || host.empty()) {
        dprintfx(D::ALWAYS, "RESD_NOTIFY: Can't receive RESD name from master.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::ALWAYS, "RESDnotifyStartd resmgr %s\n", host.c_str());
    RegMgrDaemon::theRegMgr->resourceManagerChanged(host.c_str());
}
