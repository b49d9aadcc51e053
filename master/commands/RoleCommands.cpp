/*
 * Carries the failover messages between masters: the outgoing side sends an empty record, and the
 * incoming side checks who sent it and passes the role number and the sender's proved name to the
 * Master. Heartbeats, requests and retiring notices drop their record first and then check the
 * sender. A time-out checks the sender first, because its record has a body that names the holder.
 */
#include "master/commands/RoleCommands.h"

#include "master/Master.h"
#include "master/commands/ProvedSender.h"
#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

void RoleNoticeOut::do_command() {
    // The line serves as the format, with the host as its one argument; requests pass null and log
    // nothing.
    if (line_) dprintfx(D::ALWAYS, line_, host_.c_str());
    ZqStream &s = *stream();
    s.encode();
    status_ = s.endofrecord(1) ? 1 : 0;
}

// A failed datagram is replaced by a new stream transaction, and this one ends. The replacement is
// a stream itself, so its own reInit stops at the first test and no third attempt follows.
int RoleHeartbeatOut::reInit(int) {
    if (socketType() != ZQ_SOCKET_DGRAM) return kGiveUp;
    ZqMachine *machine = Machine::get_machine(host_);
    auto *again = new RoleHeartbeatOut(number(), ZQ_SOCKET_STREAM, host_);
    // An accepted transaction belongs to the queue; one that was never queued is still owned here
    // and must be deleted.
    if (!machine || !machine->queueStreamMaster(again)) delete again;
    return kGiveUp;
}

void RoleCommandIn::set_thread_control() {
    Thread::loseControl();
}

bool RoleCommandIn::requestRead() {
    // The empty record is dropped: the next request on the connection
    // starts behind it.
    ZqStream &s = stream();
    s.decode();
    status_ = s.skiprecord() ? 1 : 0;
    return status_ != 0;
}

string RoleCommandIn::sender(const char *what) {
    const string name = provedConfiguredSender(peer());
    if (name.empty()) logUnprovedSender(transactionNumber(), what, peer());
    return name;
}

void RoleHeartbeatIn::do_command() {
    if (!requestRead()) return;
    const string from = sender("A manager-role heartbeat");
    if (!from.empty() && Master::theMaster) Master::theMaster->role_heartbeat(role_, from);
}

void RoleRequestIn::do_command() {
    if (!requestRead()) return;
    const string from = sender("A manager-role request");
    if (!from.empty() && Master::theMaster) Master::theMaster->role_request(role_, from);
}

void RoleRetiringIn::do_command() {
    if (!requestRead()) return;
    const string from = sender("A manager-role retiring notice");
    if (!from.empty() && Master::theMaster) Master::theMaster->role_retiring(role_, from);
}

// The messages are indexed by role_, so their order must follow the role numbers 0, 1 and 2 given
// in the header.
void RoleTimeoutIn::do_command() {
    static const char *const cannot[] = {"CM_TIMEOUT: Cannot receive central manager name.\n",
                                         "RESD_TIMEOUT: Cannot receive resource manager name.\n",
                                         "RegMgr_TIMEOUT: Cannot receive region manager name.\n"};
    const string from = sender("A manager time-out");
    if (from.empty()) return;
    if (!Master::isThisMachine(from)) {
        // Only the daemons of this machine report to its master.
        logUnprovedSender(transactionNumber(), "A manager time-out from another machine", peer());
        return;
    }
    ZqStream &s = stream();
    s.decode();
    string host;
    // An empty host is treated like a failed read, so role_timeout is not called without a name.
    if (!s.route(host) || host.empty()) {
        dprintfx(D::ALWAYS, cannot[role_]);
        return;
    }
    if (Master::theMaster) Master::theMaster->role_timeout(role_, host);
}
