/*
 * Carries network tables of a parallel step between execution daemons, with a one-int
 * acknowledgement coming back. The outbound transaction routes a table it holds a reference on,
 * reads the answer and records on the table whether the peer took it; when its retries run out it
 * has the step rejected. On the inbound side commandFilter() establishes the sender, do_command()
 * decodes the table and judge() settles whether it came from the tree parent or from a child. A
 * child's table is handed to the step; a parent's is passed on to the children and then used
 * locally.
 */
#include "startd/commands/NetworkTableCommands.h"

#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/model/ZqSwitchTable.h"
#include "runtime/stream/ZqStream.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StepStart.h"
#include "startd/commands/TreeReports.h"

namespace {
constexpr const char *kLabel = "NetworkTableTransaction";
constexpr uint64_t kTables = 0x20000;
}  // namespace

namespace NetworkTableRoutes {
bool queue(const string &host, ZqSwitchTable *t) {
    return TreeRoutes::toStartd(host, new NetworkTableOutboundTransaction(t)) == 1;
}
}  // namespace NetworkTableRoutes

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(ZqSwitchTable *t)
    : OutboundTransAction(212, ZQ_SOCKET_STREAM), table_(t) {
    // Released in the destructor under the same label, so the table outlives the wait in the queue
    // and the retries.
    table_->get_ref(kLabel);
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() { table_->rel_ref(kLabel); }

string NetworkTableOutboundTransaction::peerHost() {
    MachineQueue *q = queue();
    return q ? q->host() : string();
}

void NetworkTableOutboundTransaction::do_command() {
    const char *prog = programName();
    const string host = peerHost();
    const char *id = table_->stepId.c_str();
    // In force while the table is routed and the answer read. The branches below set status_ and
    // fall through instead of returning, so that the reset to 0 at the end is reached from each of
    // them.
    stream_->transactionCode = static_cast<int>(routeFlag());
    dprintfx(kTables, "NTBL: Routing Network Table to %s for job step %s.\n", host.c_str(), id);
    stream_->encode();
    Element *e = table_;
    string tableId;
    if (!stream_->route(e)) {
        dprintfx(D::ALWAYS, "NTBL:%s: Cannot send Network Table %s.\n", prog,
                 table_->id(tableId).c_str());
        status_ = 0;
    } else if (!stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, "NTBL:%s: Cannot send end of record for step %s Network Table.\n",
                 prog, id);
        status_ = 0;
    } else {
        stream_->decode();
        if (!stream_->skiprecord() || !stream_->route(answer_) || !stream_->skiprecord()) {
            // Both operands numbered: a format that mixes the two forms
            // is undefined.
            dprintfx(D::ALWAYS, "NTBL:%1$s: Error receiving acknowledgement for step %2$s.\n",
                     prog, id);
            status_ = 0;
        } else if (answer_ < 0) {
            // A refusal is still a completed exchange: status_ is left alone and only the table is
            // marked unsent. The receiver's answer starts at -1 and becomes 1 once judge() accepts
            // the table.
            dprintfx(D::ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", prog,
                     host.c_str(), id);
            table_->isSent(false);
        } else {
            table_->isSent(true);
        }
    }
    stream_->transactionCode = 0;
}

// The argument is ignored; retryCount_ decides. Calls one to nine return kRetry; the tenth brings
// the count to 10, past kRetryLimit, and rejects the step before giving up. During shutdown it
// gives up at once and rejects nothing.
int NetworkTableOutboundTransaction::reInit(int) {
    Startd *d = Startd::theStartd;
    if (!d || d->shuttingDown()) return kGiveUp;
    ++retryCount_;
    dprintfx(D::ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n",
             retryCount_);
    if (retryCount_ <= kRetryLimit) return kRetry;
    static const char *const label = "int NetworkTableOutboundTransaction::reInit(int)";
    // The entry comes with a reference to be released under the same label; null leaves nothing to
    // reject.
    if (StartdStep *step = d->starterTable().getEntry(table_->stepId, label)) {
        StepStart::rejectJob(step, 28, peerHost());
        StartdStep::rel_ref(step, label);
    }
    return kGiveUp;
}

NetworkTableInboundTransaction::~NetworkTableInboundTransaction() {
    if (table_) table_->rel_ref(kLabel);
}

int NetworkTableInboundTransaction::commandFilter() {
    if (InboundStartd::commandFilter()) return 1;
    string why;
    // sender_ has to be set before do_command() runs, because judge() compares it with the step's
    // tree neighbours.
    sender_ = PeerMachine::of(peer(), why);
    if (!sender_.empty() && Startd::isConfiguredStartd(sender_)) return 0;
    dprintfx(D::ALWAYS, "NTBL: %s may not send network tables%s%s.\n",
             sender_.empty() ? "The sender" : sender_.c_str(), why.empty() ? "" : ": ",
             why.c_str());
    return 1;
}

// Returns 2 for a table from the parent, 1 for one from a child and -1 for a refusal. A refusal
// after the lookup leaves step set with its reference, so the caller releases it whatever the
// verdict.
int NetworkTableInboundTransaction::judge(StartdStep *&step) {
    static const char *const label = "virtual void NetworkTableInboundTransaction::do_command()";
    step = Startd::theStartd->starterTable().getEntry(table_->stepId, label);
    dprintfx(kTables, "NTBL: Received Partial Network Table Step %s.\n", table_->stepId.c_str());
    dprintfx(D::COMMAND, "@@@ NetworkTableCmd stepid %s\n", table_->stepId.c_str());
    if (!step) {
        dprintfx(D::ALWAYS,
                 "NTBL: Network Table for Step %s , which does not exist, received from  child "
                 "%s.\n",
                 table_->stepId.c_str(), sender_.c_str());
        return -1;
    }
    const std::vector<string> children = step->tableChildren();
    // Compares the machines that the names resolve to, not their spelling, and resolves a tree
    // name only once known() has accepted it.
    const bool fromParent = TreeRoutes::known(step->tableParent()) &&
                            Machine::get_machine(step->tableParent()) ==
                                Machine::get_machine(sender_);
    const bool fromChild = std::any_of(children.begin(), children.end(), [&](const string &c) {
        return TreeRoutes::known(c) && Machine::get_machine(c) == Machine::get_machine(sender_);
    });
    if (!fromParent && !fromChild) {
        dprintfx(D::ALWAYS, "NTBL: %s is neither the parent nor a child of this node in the tree "
                 "of step %s; its Network Table is dropped.\n",
                 sender_.c_str(), table_->stepId.c_str());
        return -1;
    }
    const std::vector<int> &ids = step->networkTaskIds();
    // One row with a foreign task drops the whole table; a table without rows passes.
    for (const ZqSwitchTable::Row &r : table_->rows())
        if (std::find(ids.begin(), ids.end(), r.taskId) == ids.end()) {
            dprintfx(D::ALWAYS, "NTBL: The Network Table from %s names task %d, which step %s "
                     "does not have; it is dropped.\n",
                     sender_.c_str(), r.taskId, table_->stepId.c_str());
            return -1;
        }
    return fromParent ? 2 : 1;
}

void NetworkTableInboundTransaction::do_command() {
    static const char *const label = "virtual void NetworkTableInboundTransaction::do_command()";
    ZqStream &s = stream();
    const char *from = sender_.c_str();
    dprintfx(kTables, "NTBL: Received Partial Network Table from %s.\n", from);
    status_ = 0;
    s.decode();
    table_ = new ZqSwitchTable();
    table_->get_ref(kLabel);
    Element *into = table_;
    StartdStep *step = nullptr;
    if (!Element::route_decode(s, into) || !s.skiprecord()) {
        dprintfx(D::ALWAYS, "NTBL: Error while receiving Network Table form %s .\n", from);
    } else {
        const int verdict = judge(step);
        if (verdict > 0) {
            answer_ = 1;
            if (verdict == 1) {
                dprintfx(kTables, "NTBL: Network Table for Step %s received from  child %s.\n",
                         step->id().c_str(), from);
                step->receivedNetworkTableFromChild(sender_, table_);
            } else {
                dprintfx(kTables, "NTBL: Network Table for Step %s received from  parent %s.\n",
                         step->id().c_str(), from);
                // The children are served before this node builds its own networks from the table.
                step->sendNetworkTableToChildren(table_);
                step->buildNetworkTables(table_);
            }
        }
    }
    if (step) StartdStep::rel_ref(step, label);
    // The answer goes out on every path, as -1 after a decoding error or a refusal. status_
    // reports only whether it could be sent, so a refused table also ends with 1.
    if (!send_ack(answer_))
        dprintfx(D::ALWAYS, "NTBL: Cannot send ack. errno  = %d .\n", errno);
    else
        status_ = 1;
}
