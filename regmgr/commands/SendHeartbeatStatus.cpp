/*
 * Turns a list of interface changes into one byte buffer of the machines concerned, then sends
 * that buffer and waits for a reply. The buffer is filled in the constructor, so do_command
 * touches no machine and takes no machine lock, and a repeated send carries the same bytes. When
 * buffering fails, complete() is false and buffer_ stays empty, so the creator has to ask
 * complete() before sending.
 */
#include "regmgr/commands/SendHeartbeatStatus.h"

#include <algorithm>
#include <string>

#include "regmgr/RegMgrDaemon.h"
#include "regmgr/RegMgrMachine.h"
#include "runtime/base/Log.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"

SendHeartbeatStatus::SendHeartbeatStatus(const std::vector<AdapterStatusTree::Change> &changes,
                                         int target)
    : OutboundTransAction(206, ZQ_SOCKET_STREAM) {
    dprintfx(D::JOBFLOW, "SendHeartbeatStatus: Constructor.\n");
    setRouteSource(ZQ_ROUTE_REGMGR);
    setRouteTarget(target);
    complete_ = buffer(changes, buffer_);
}

// Works in two passes because the count goes ahead of the machines: the names are resolved first,
// then the machines found are routed. With changes for m1, m1 and m2, where m2 is unknown, names
// ends as m1 and m2, machines holds m1 alone and the count is 1.
bool SendHeartbeatStatus::buffer(const std::vector<AdapterStatusTree::Change> &changes,
                                 std::vector<char> &out) {
    static const char *const label = "SendHeartbeatStatus::SendHeartbeatStatus()";
    std::vector<RegMgrMachine *> machines;
    std::vector<std::string> names;
    for (const AdapterStatusTree::Change &c : changes) {
        if (std::find(names.begin(), names.end(), c.machine) != names.end()) continue;
        // Noted before the lookup, so an unknown name is looked up once, however many changes
        // carry it.
        names.push_back(c.machine);
        // The reference is kept until the machine is in the buffer.
        auto *m = dynamic_cast<RegMgrMachine *>(Machine::find_machine(string(c.machine.c_str()), 1));
        if (m) machines.push_back(m);
    }
    RegMgrDaemon *d = RegMgrDaemon::theRegMgr;
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    int count = static_cast<int>(machines.size());
    bool ok = writer->route(count) != 0;
    if (!ok) dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to buffer number of machines %d.\n", count);
    for (RegMgrMachine *m : machines) {
        // After a failure the loop still runs to its end, skipping the routing, so that the
        // reference of every machine found is released.
        if (ok) {
            string name = m->name();
            // The lock spans both the setting of the states and the routing, so the element goes
            // out with the states just taken from the tree.
            m->lock();
            if (d) m->setInterfaceStates(d->statusTree().statesOf(name.c_str()));
            Element *element = m;
            if (!writer->route(name)) {
                dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to buffer machine name %s.\n", name.c_str());
                ok = false;
            } else if (!writer->route(element)) {
                dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to buffer machine %s.\n", name.c_str());
                ok = false;
            } else {
                dprintfx(D::JOBFLOW, "SendHeartbeatStatus: Routed machine name %s into data buffer.\n",
                         name.c_str());
            }
            m->unlock();
        }
        m->rel_ref(label);
    }
    if (!ok) return false;
    dprintfx(D::JOBFLOW, "SendHeartbeatStatus: Routed %d machine(s) into data buffer.\n", count);
    writer->endofrecord(1);
    // Assigned only once everything is routed; on failure the caller's vector is left as it was.
    out = writer->buffer();
    return true;
}

const char *SendHeartbeatStatus::targetName() const {
    switch (routeTarget()) {
        case ZQ_ROUTE_CM: return "central manager";
        case ZQ_ROUTE_RESMGR: return "resource manager";
        default: return "invalid daemon name";
    }
}

void SendHeartbeatStatus::do_command() {
    dprintfx(D::COMMAND, "SendHeartbeatStatus OutboundTransaction\n");
    stream_->encode();
    if (!stream_->routeBytes(buffer_)) {
        dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to send adapter heartbeat status to %s.\n",
                 targetName());
        status_ = 0;
        return;
    }
    if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to send endofrecord to %s.\n", targetName());
        status_ = 0;
        return;
    }
    int ack = -1;
    // Success means that a reply arrived; its value does not affect status_.
    if (!receive_ack(ack)) {
        dprintfx(D::ALWAYS, "SendHeartbeatStatus: Failed to receive acknowledgement from %s.\n",
                 targetName());
        status_ = 0;
        return;
    }
    status_ = 1;
}
