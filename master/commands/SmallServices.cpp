/*
 * Serves the master's small requests and sends two of its own. The incoming handlers read or drop
 * the request record, check the sender where the request changes something, then answer on the
 * same stream or call the Master. The list of active schedds comes in through the outgoing request
 * to the central manager and goes out again through GetScheddListInboundTransaction, with the
 * Master holding it in between. In each handler status_ carries the outcome of the transaction.
 */
#include "master/commands/SmallServices.h"

#include <vector>

#include "master/ConfigDatabase.h"
#include "master/Master.h"
#include "master/commands/ProvedSender.h"
#include "runtime/base/Catalog.h"
#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/Socket.h"
#include "runtime/stream/ZqStream.h"

namespace {
const char *myName() {
    return Master::theMaster ? Master::theMaster->myName() : "Tarv_master";
}

string requester(Machine *peer) {
    return peer ? peer->name() : string("an unknown machine");
}

constexpr uint64_t kConfigFlag = 0x80000;  // D_CONFIG
// A request without a body: its record is dropped before the next request
// on the connection is read (the server keeps a record nobody read).
bool requestRead(InboundTransAction &t) {
    // Sets the status only on failure; after a successful read the handler decides it.
    ZqStream &s = t.stream();
    s.decode();
    const int read = s.skiprecord();
    if (!read) t.setStatus(0);
    return read != 0;
}

const char *const kNoDatabase = "%s: Tarvex is not configured to use a database.\n";
}  // namespace

// Sends an empty record, then reads elements until one of integer type ends the list. The names
// are gathered first and handed to the Master only after that end mark, so a transfer that breaks
// off midway changes nothing there.
void GetActiveScheddsOutboundTransaction::do_command() {
    static const char *const label = "GetActiveScheddsOutboundTransaction::do_command()";
    ZqStream &s = *stream();
    s.encode();
    if (!s.endofrecord(1)) {
        dprintfx(D::ALWAYS,
                 "Unable to send endofrecord to central manager for active schedd request.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::GENERAL, "Requesting list of active schedds from central manager.\n");
    s.decode();
    std::vector<ZqMachine *> known;
    int rc = 1;
    for (;;) {
        Element *e = nullptr;
        rc = Element::route_decode(s, e);
        if (!rc) break;
        ElementHolder held(e);
        // The integer is only an end mark; its value is not looked at. The holder is made before
        // this test so that it covers the end mark too.
        if (e->type() == ZQ_TYPE_INT) break;
        string name;
        e->to_string(name);
        // Names the master does not know are dropped.
        if (ZqMachine *m = Machine::find_machine(name, 1)) known.push_back(m);
    }
    if (!rc) {
        dprintfx(D::ALWAYS, "Unable to receive active schedd name from central manager.\n");
    } else {
        rc = s.skiprecord();
        // An answer without a known machine does not reach setActiveSchedds.
        if (!known.empty() && Master::theMaster) {
            dprintfx(D::GENERAL, "Received %d active schedds from central manager.\n",
                     static_cast<int>(known.size()));
            Master::theMaster->setActiveSchedds(known);
        }
    }
    // Runs after success and failure alike. A machine named twice was found twice and is in the
    // list twice, so each find is matched by one release.
    for (ZqMachine *m : known) m->rel_ref(label);
    status_ = rc ? 1 : 0;
}

// Without a Master the names stay empty and the requester still gets an answer, an array with no
// elements.
void GetScheddListInboundTransaction::do_command() {
    dprintfx(D::COMMAND, "@@@ GetScheddListTx\n");
    if (!requestRead(*this)) return;
    std::vector<string> names;
    if (Master::theMaster) names = Master::theMaster->getActivePublicSchedds();
    std::vector<Element *> items;
    for (const string &name : names) items.push_back(Element::allocate_string(name));
    ElementHolder list(Element::allocate_array(std::move(items)));
    ZqStream &s = stream();
    s.encode();
    status_ = s.route(list.get()) ? 1 : 0;
    // The record is closed only when the list was written, so status_ is 1 only if both steps
    // worked.
    if (status_) status_ = s.endofrecord(1) ? 1 : 0;
}

// Answers with a single negative code: -1 when no database is in use, -2 when one is in use but
// there are no statistics to give.
void ZqConfigStatsInboundTx::do_command() {
    if (!requestRead(*this)) return;
    const string from = requester(peer());
    dprintfx(kConfigFlag, "%s: Received ConfigStats request from machine = %s\n", myName(),
             from.c_str());
    dprintfx(D::COMMAND, "@@@ ConfigStats from %s\n", from.c_str());
    // No statistics object of the database's time stamps is kept.
    int rc = ConfigDatabase::instance().inUse() ? -2 : -1;
    if (rc == -1)
        dprintfx(D::ALWAYS, kNoDatabase, myName());
    else
        dprintfx(D::ALWAYS, "%s: Unable to get ZqConfigDBStats object.\n", myName());
    ZqStream &s = stream();
    s.encode();
    status_ = s.route(rc) ? 1 : 0;
    // A failed route logs this line and the one below; a failed endofrecord logs only the one
    // below.
    if (!status_) dprintfx(D::ALWAYS, "%s: Unable to send acknowledgment to %s.\n", myName(), from.c_str());
    if (status_) status_ = s.endofrecord(1) ? 1 : 0;
    if (!status_) dprintfx(D::ALWAYS, "%s: Unable to send data to %s\n", myName(), from.c_str());
}

// The sender is checked before the body is read, so nothing from an unproved peer is decoded.
void MasterProtocolResetCommand::do_command() {
    dprintfx(D::COMMAND, "@@@ ProtocolReset\n");
    if (provedConfiguredSender(peer()).empty()) {
        logUnprovedSender(36, "A protocol reset", peer());
        status_ = 0;
        return;
    }
    ZqStream &s = stream();
    s.decode();
    string machine;
    int version = 0;
    if (!s.route(machine) || !s.route(version) || machine.empty()) {
        dprintfx(D::ALWAYS, "%s: Cannot receive the machine name and protocol version of a protocol reset.\n",
                 myName());
        status_ = 0;
        return;
    }
    // Name and version are complete by now, so a failed skip only marks the transaction; the reset
    // is still applied.
    status_ = s.skiprecord() ? 1 : 0;
    if (ZqMachine *m = Machine::get_machine(machine)) m->setLastKnownVersion(version);
    if (Master::theMaster) Master::theMaster->reset_protocol(machine, version);
}

void OutProtocolResetCommand::do_command() {
    ZqStream &s = *stream();
    s.encode();
    // The same route call fills its argument when decoding, so it is given copies, and the members
    // stay as they were for a retry.
    string machine = machine_;
    int version = version_;
    status_ = s.route(machine) && s.route(version) && s.endofrecord(1) ? 1 : 0;
}

// The request has no body, so its record is dropped before the sender is checked; a refused report
// thus leaves no unread record behind.
void DisableSavelogCommandIn::do_command() {
    dprintfx(D::COMMAND, "@@@ DisableSavelog\n");
    if (!requestRead(*this)) return;
    if (provedConfiguredSender(peer()).empty()) {
        logUnprovedSender(121, "A log-saving failure report", peer());
        status_ = 0;
        return;
    }
    if (Master::theMaster) Master::theMaster->savelogFailed();
}
