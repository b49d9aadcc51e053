/*
 * Handles what region managers send to the resource manager. A notice that a region manager has
 * started is accepted only from a proved peer that the configuration lets manage the region; it
 * sets the machine's alive flag, adopts the heartbeat settings and makes the region's interface
 * states unknown. Later updates refresh the time stamp, and heartbeat reports are taken, only
 * while that flag is set. A heartbeat report is acknowledged, queued on its sender and then
 * applied entry by entry by a local twin, which skips machines outside the sender's region.
 */
#include "resmgr/commands/RegionManagerNotices.h"

#include <errno.h>

#include <memory>

#include "regmgr/HeartbeatStatus.h"
#include "resmgr/ResMgrDaemon.h"
#include "resmgr/ResMgrLocks.h"
#include "resmgr/ResMgrMachine.h"
#include "resmgr/commands/ReportBuffer.h"
#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/model/RmEvents.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Null while no configuration is in force, so the callers test the result before using it.
ZqCluster *cluster() { return ZqConfig::current() ? ZqConfig::this_cluster : nullptr; }

// The region of a machine's stanza in the configuration in force, and
// the stanza's name (what region manager lists name); empty for a machine
// that is not configured.
string regionOf(const string &host, string *configuredName = nullptr) {
    ZqConfig *config = ZqConfig::current();
    ZqMachineStanza *stanza = config ? config->findMachine(host) : nullptr;
    if (!stanza) return string();
    // The region and the name are copied out before the stanza's reference is given back. For an
    // unconfigured host configuredName is left untouched, which mayManage() relies on to see an
    // empty name.
    string region = stanza->region();
    if (configuredName) *configuredName = stanza->name();
    stanza->rel_ref("string regionOf(const string&)");
    return region;
}

// Whether the configuration lets host manage the region.
bool mayManage(const string &region, const string &host) {
    ZqCluster *c = cluster();
    string configured;
    regionOf(host, &configured);
    // Either name will do, the one the peer goes by or the one of its stanza. If the peer is
    // n1.dom, its stanza is n1 and the region lists n1, the second check accepts it. An empty
    // region is managed by nobody.
    return c && !region.empty() &&
           (c->checkRegionManager(region, host) ||
            (!configured.empty() && c->checkRegionManager(region, configured)));
}

// Whether the connection proved the peer itself (not only its name).
bool proved(Machine *peer) {
    string why;
    const string sender = PeerMachine::of(peer, why);
    // An empty sender means that no identity was established, so it is refused before the names
    // are compared.
    return peer && !sender.empty() && Machine::nameCompare(sender, peer->name()) == 0;
}

// Whether the proved peer may manage its own region.
bool managesItsRegion(Machine *peer, string &region) {
    // The region is filled in even when the answer is false; it is empty for no peer or an
    // unconfigured one.
    region = peer ? regionOf(peer->name()) : string();
    return proved(peer) && mayManage(region, peer->name());
}

void queueAdapterEvent(ResMgrMachine &m) {
    dprintfx(D::GENERAL,
             "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine %s to all registered processes.\n",
             m.name().c_str());
    auto *e = new MachineUpdateAdapterRmEvent;
    e->machines.addHost(m.name());
    queueResMgrEvent(e);
}

// A machine context as 206 carries it: only the heartbeat states of its
// interfaces are taken; the record's other fields are its own daemons'.
class ReportedMachine : public ZqMachine {
  public:
    // Catches the heartbeat field while an entry is decoded and returns 0 when it cannot be
    // converted. Other fields go to the base class and so end up in this temporary object, never
    // in the real machine record.
    int insert(ZQ_Specification spec, Element *v) override {
        if (spec != AdapterHeartbeatField::kCode || !v) return ZqMachine::insert(spec, v);
        ElementHolder value(v);
        return AdapterHeartbeatField::fromElement(*v, states) ? 1 : 0;
    }
    // Filled by insert() during decoding and handed to takeInterfaceStates() for the machine the
    // entry names.
    AdapterHeartbeatField::States states;
};
}  // namespace

void RegMgrNotifyCommand::do_command() {
    static const char *const label = "virtual void RegMgrNotifyCommand::do_command()";
    traceTransaction("RegMgrNotifyCmd", peer(), D::COMMAND);
    ResMgrMachine *m = machine();
    stream_->decode();
    Element *received = nullptr;
    status_ = Element::route_decode(*stream_, received);
    // Owns the decoded object on every way out. The region pointer below is another view of the
    // same object and must not be released separately.
    ElementHolder holder(received);
    auto *region = dynamic_cast<ZqRegion *>(received);
    if (!status_ || !region || !m) {
        dprintfx(D::ALWAYS, "REGION_MGR_NOTIFY: Failed to received region object from machine %s.\n",
                 peer() ? peer()->name().c_str() : "?");
        status_ = 0;
        return;
    }
    const string name = region->name();
    ZqCluster *c = cluster();
    // The sender must be proved and allowed to manage the region it names. A refusal leaves
    // status_ as the decoding set it, so the notice is dropped without failing the transaction.
    if (!c || !proved(peer()) || !mayManage(name, m->name())) {
        dprintfx(D::ALWAYS,
                 "REGION_MGR_NOTIFY: %s, which may not manage region %s, announced itself as its region manager; the notice is ignored.\n",
                 m->name().c_str(), name.c_str());
        return;
    }
    dprintfx(D::GENERAL, "REGION_MGR_NOTIFY: Received new region manager %s for region %s.\n",
             m->name().c_str(), name.c_str());
    // The stamp and the flag change under one hold of the lock, so no one who takes it sees the
    // machine alive with an old stamp.
    m->lock(label);
    m->stampRegionMgr();
    m->setFlag(ResMgrMachine::kRegionMgrAlive, true);
    m->unlock(label);
    // This is the daemon's own region object; the received one only supplies the two heartbeat
    // values and is discarded at the end.
    ZqRegion *mine = c->getRegion(name);
    if (!mine) {
        dprintfx(D::ALWAYS,
                 "REGION_MGR_NOTIFY: bad state! Receive REGION_MGR_NOTIFY from machine %s, but there is no region definition for %s on Resource Manager machine.\n",
                 m->name().c_str(), name.c_str());
        return;
    }
    const int interval = static_cast<int>(region->intValue(Kw::HEARTBEAT_INTERVAL));
    const int retries = static_cast<int>(region->intValue(Kw::HEARTBEAT_RETRIES));
    dprintfx(D::GENERAL,
             "REGION_MGR_NOTIFY: region %s : adapter_heartbeat_interval is %d, adapter_heartbeat_retries is %d.\n",
             name.c_str(), interval, retries);
    // A received value of 0 or less is compared as the default. If 0 arrives and the region
    // already has the default interval, the setter is not called; the retries below work the same
    // way.
    if (mine->heartbeatInterval() != (interval > 0 ? interval : ZqRegion::kDefaultHeartbeatInterval))
        mine->setHeartbeatInterval(interval);
    if (mine->heartbeatRetries() != (retries > 0 ? retries : ZqRegion::kDefaultHeartbeatRetries))
        mine->setHeartbeatRetries(retries);
    mine->setActiveRegionManager(m->name());
    mine->rel_ref(label);
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    if (!d) return;
    ResMgrDaemon::MachineWalk walk(*d, label);
    for (ZqMachine *zm : walk.machines()) {
        auto *rm = dynamic_cast<ResMgrMachine *>(zm);
        // Membership comes from the configuration in force, not from the machine record. Only one
        // machine is locked at a time.
        if (!rm || !(regionOf(rm->name()) == name)) continue;
        rm->lock(label);
        // States known through the former manager no longer count; the heartbeat reports that
        // follow fill them in again.
        rm->setInterfaceStates(HB_UNKNOWN, true);
        rm->unlock(label);
    }
}

void RegMgrInfoInboundTransaction::do_command() {
    static const char *const label = "virtual void RegMgrInfoInboundTransaction::do_command()";
    traceTransaction("RegionMgrInfo", peer(), D::COMMAND);
    stream_->decode();
    stream_->skiprecord();
    ResMgrMachine *m = machine();
    if (!m) return;
    m->lock(label);
    // The flag is set only by an accepted 189 from the machine itself.
    if (m->has(ResMgrMachine::kRegionMgrAlive) && proved(peer())) {
        dprintfx(D::GENERAL, "REGION_MGR_UPDATE: update timestamp for region manager machine %s\n",
                 m->name().c_str());
        m->stampRegionMgr();
    } else {
        dprintfx(D::ALWAYS, "REGION_MGR_UPDATE: bad state! the machine %s is in REGMGR_DOWN now.\n",
                 m->name().c_str());
    }
    m->unlock(label);
}

void HeartbeatStatusInboundTransaction::do_command() {
    traceTransaction("HeartbeatStatus", peer(), D::COMMAND);
    ResMgrMachine *m = machine();
    std::vector<char> block;
    stream_->decode();
    // The order matters: with no machine record nothing is read, and the block is read only after
    // the header record was skipped.
    if (!m || !stream_->skiprecord() || !stream_->routeBytes(block)) {
        dprintfx(D::ALWAYS,
                 "HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at %s\n",
                 peer() ? peer()->name().c_str() : "?");
        status_ = 0;
        return;
    }
    // The acknowledgement says only that the bytes arrived. It goes out before the sender's right
    // to report is checked and before anything is applied, so a report that is ignored below is
    // acknowledged as well.
    if (!send_ack(1)) {
        dprintfx(D::ALWAYS, "Could not send ack after receiving heartbeat status data, errno=%d.\n", errno);
        status_ = 0;
        return;
    }
    string region;
    // Being allowed to manage the region is not enough: an accepted notice must also have set the
    // alive flag.
    if (!managesItsRegion(peer(), region) || !m->has(ResMgrMachine::kRegionMgrAlive)) {
        dprintfx(D::ALWAYS,
                 "HeartbeatStatusInboundTransaction: %s is not the region manager of its region; its heartbeat status is ignored.\n",
                 m->name().c_str());
        return;
    }
    auto *twin = new HeartbeatStatusLocalTransaction(m, std::move(block));
    // A twin that was not queued still belongs to this method; deleting it also returns the
    // reference to the sender.
    if (!m->queueLocal(twin)) {
        dprintfx(D::ALWAYS, "%s: the HeartbeatStatus report of %s could not be queued.\n", programName(),
                 m->name().c_str());
        delete twin;
    }
}

HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction(ResMgrMachine *sender,
                                                                 std::vector<char> block)
    : OutboundTransAction(206, ZQ_SOCKET_STREAM), sender_(sender), block_(std::move(block)) {
    // The sender's record must outlive the wait in the queue, since do_command() reads its name
    // and region from it.
    sender_->get_ref("HeartbeatStatusLocalTransaction::HeartbeatStatusLocalTransaction()");
}

HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction() {
    sender_->rel_ref("HeartbeatStatusLocalTransaction::~HeartbeatStatusLocalTransaction()");
}

void HeartbeatStatusLocalTransaction::do_command() {
    static const char *const label = "virtual void HeartbeatStatusLocalTransaction::do_command()";
    const char *from = sender_->name().c_str();
    traceTransaction("HeartbeatStatusLocalTransaction", sender_, D::COMMAND);
    auto s = NetRecordStream::overMemory(block_);
    s->decode();
    int count = 0;
    if (!s->skiprecord() || !s->route(count)) {
        dprintfx(D::ALWAYS,
                 "HeartbeatStatusInboundTransaction: Failed to decode number of machines from regional manager at %s.\n",
                 from);
        std::vector<char>().swap(block_);
        return;
    }
    dprintfx(D::ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine count(%d) from regional manager at %s.\n",
             count, from);
    const string region = regionOf(sender_->name());
    ResMgrDaemon *d = ResMgrDaemon::theResMgr;
    // The count is only an upper bound, because a failed read ends the loop. With a count of 5 and
    // 3 entries in the block, the read at i = 3 fails and the first three stay applied. A count of
    // 0 or less applies nothing.
    for (int i = 0; i < count; ++i) {
        string name;
        if (!s->route(name)) {
            dprintfx(D::ALWAYS, "HeartbeatStatusLocalTransaction: Failed to extract machine name(%d) from buffer.\n", i);
            break;
        }
        // The context is read whole before the record it names is looked at.
        ReportedMachine reported;
        Element *element = &reported;
        if (!s->route(element)) {
            dprintfx(D::ALWAYS,
                     "HeartbeatStatusLocalTransaction: Failed to buffer machine context %d from regional manager %s. Number of machines %d\n",
                     i, from, count);
            break;
        }
        // This entry has been read to its end, so the loop can go on with the next one; after a
        // failed read the position is unknown and the loop has to stop.
        if (!(regionOf(name) == region)) {
            dprintfx(D::ALWAYS,
                     "HeartbeatStatusLocalTransaction: %s is no machine of region %s; its entry from %s is ignored.\n",
                     name.c_str(), region.c_str(), from);
            continue;
        }
        auto *m = dynamic_cast<ResMgrMachine *>(Machine::find_machine(name, 1));
        if (!m) continue;
        m->lock(label);
        m->takeInterfaceStates(reported.states);
        m->traceInterfaceStates();
        dprintfx(D::ALWAYS, "HeartbeatStatusLocalTransaction: Routed machine context for %s.\n", name.c_str());
        // Wakes the daemon's machine timer at once when the evaluation asks for it, instead of
        // leaving the change to its next round.
        if (m->evaluateMachineStatus() && d) d->machineTimer().wakeup();
        if (m->startd_state() == "Down" && d) {
            // The Update Queues lock comes before the machine's.
            m->unlock(label);
            ResMgrLocks::writeLock(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
            m->lock(label);
            // Tested again because the machine was unlocked while the update-queues lock was
            // awaited, and its startd may have come back in between.
            if (m->startd_state() == "Down") m->machine_down();
            m->unlock(label);
            ResMgrLocks::release(d->updateQueuesLock(), ResMgrDaemon::kUpdateQueuesLock, label);
        } else {
            m->unlock(label);
            // Queued after the unlock, and only on this branch; a machine that is down takes the
            // other one and gets no adapter event here.
            queueAdapterEvent(*m);
        }
        m->rel_ref(label);
    }
    std::vector<char>().swap(block_);
}

void QueryRegisteredHostsInboundTransaction::do_command() {
    // The query is only traced and logged; this method writes no answer to the stream.
    traceTransaction("QueryRegisteredHosts", peer(), D::COMMAND);
    // No configuration database is served by this daemon (it does not start
    // with one), so the query is always the one without it.
    dprintfx(D::ALWAYS,
             "%s: Configuration host %s queried registered machine list but config database is not in use\n",
             "virtual void QueryRegisteredHostsInboundTransaction::do_command()",
             peer() ? peer()->name().c_str() : "?");
}
