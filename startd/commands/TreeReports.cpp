/*
 * Carries step status and accounting reports between the machines of a step's tree, and to the
 * job-queue daemon when the parent does not take them. An outbound report is filled through append
 * or appendAll and sent by exchange, which leaves the receiver's answer in ack_. When a parent
 * answers with a negative ack_, or reInit runs, the list is copied into a second transaction for
 * scheddHost_, provided that host is known. On the receiving side admitStartd screens the sender,
 * then do_command reads the record, checks under the ChildrenStatus lock that the sender lies
 * below this node, merges and answers. A status is merged before its answer goes out, accounting
 * after it.
 */
#include "startd/commands/TreeReports.h"

#include <climits>
#include <ctime>

#include "runtime/base/Log.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/net/PeerMachine.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/process/Routes.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"
#include "startd/Startd.h"
#include "startd/StarterTable.h"

namespace {
constexpr uint64_t kJobFlow = 0x100000;
constexpr uint64_t kTree = 0x200000;
constexpr uint64_t kGeneral = 0x20000;
constexpr uint64_t kNetworks = 0x80000000000ULL;
// An acknowledgement of this value asks the sender to follow up with its network count. It is not
// negative, so it also counts as acceptance of the report.
constexpr int kAskNetworks = 99;

// Zero stands for a time that is not known, so it does not print as the epoch. A failed
// conversion, or a text that does not fit the buffer (strftime then returns 0), gives UNKNOWN as
// well. localtime_r fills a local struct, so threads logging at once do not share a result.
string timeText(int64_t when) {
    if (when == 0) return string("UNKNOWN");
    time_t t = static_cast<time_t>(when);
    struct tm parts {};
    char text[64];
    if (!localtime_r(&t, &parts) || strftime(text, sizeof text, "%c", &parts) == 0)
        return string("UNKNOWN");
    return string(text);
}

// Clamps at the ends of the int range instead of wrapping. The sender and judge both use it, so
// large dispatch times still match: 3000000000 goes out as 2147483647, and judge turns the step's
// own 3000000000 into the same number before comparing.
int i64toi32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The step of a report, from the table of active steps or of rebuilt
// ones, with a reference (label); msg names the report in the log lines.
StartdStep *findStep(const string &id, const char *label, const char *msg,
                     const char *dispatched) {
    // The rebuilt table is consulted only when the active one has no entry, and the result is null
    // when neither does. The caller must release a step that is returned with StartdStep::rel_ref.
    // dispatched is a ready-made suffix for the log lines, either empty or with its own leading
    // space and parentheses.
    StarterTable &table = Startd::theStartd->starterTable();
    StartdStep *step = table.getEntry(id, label);
    if (step) {
        dprintfx(kGeneral, "%s: Found corresponding StartdStep for %s%s.\n", msg, id.c_str(),
                 dispatched);
        return step;
    }
    dprintfx(D::ALWAYS, "%s: Could not find corresponding StartdStep for %s%s.\n", msg, id.c_str(),
             dispatched);
    step = table.getHicEntry(id, label);
    if (step)
        dprintfx(kGeneral, "%s: Found StartdStep for %s in reconstructed  Table.\n", msg,
                 id.c_str());
    else
        dprintfx(D::ALWAYS, "%s: Could not find StartdStep for %s in reconstructed  Table.\n",
                 msg, id.c_str());
    return step;
}

// Reports come only from the execution daemons of configured machines.
int admitStartd(InboundTransAction &t, const char *msg) {
    // Returns 0 to admit and 1 to refuse. The name is derived from the connection's peer, not from
    // anything the report says about itself. A peer that yields no name is refused, with the
    // reason from why in the log.
    string why;
    const string sender = PeerMachine::of(t.peer(), why);
    if (!sender.empty() && Startd::isConfiguredStartd(sender)) return 0;
    dprintfx(D::ALWAYS, "%s: %s may not send tree reports%s%s.\n", msg,
             sender.empty() ? "The sender" : sender.c_str(), why.empty() ? "" : ": ", why.c_str());
    return 1;
}
}  // namespace

namespace TreeRoutes {
int toStartd(const string &host, OutboundTransAction *t) {
    t->setRouteSource(ZQ_ROUTE_STARTD);
    t->setRouteTarget(ZQ_ROUTE_STARTD);
    // Copied before queueing, because t may already be gone when the failure is logged. For the
    // same reason callers must not touch t after this function returns, whatever the result.
    const int number = t->number();
    // A refusing queue releases the transaction itself.
    if (Routes::queueToDaemon(host, ZQ_ROUTE_STARTD, t)) return 1;
    dprintfx(D::ALWAYS, "Transaction %d cannot be queued to the Startd on %s.\n", number,
             host.c_str());
    return 0;
}

// Takes over t on every path, so a caller has nothing to free whether 1 (queued) or 0 comes back.
int toSchedd(const string &host, OutboundTransAction *t) {
    t->setRouteSource(ZQ_ROUTE_STARTD);
    t->setRouteTarget(ZQ_ROUTE_SCHEDD);
    static const char *const label = "TreeRoutes::toSchedd";
    const int number = t->number();
    // The job-queue daemon may go by a name no configured machine has (an
    // alias): it is reached by that name, as a step's own status is. A
    // refusing queue releases the transaction itself.
    int queued = 0;
    if (host.empty()) {
        // No queue is involved without a host name, so nothing else would release the transaction.
        delete t;
    } else if (ZqMachine *m = Machine::find_machine(host, 1)) {
        queued = m->queueStatus(t);
        // Gives back the reference of the lookup once the machine's queue has been handed the
        // transaction.
        m->rel_ref(label);
    } else {
        queued = Routes::queueStatusToDaemon(host, ZQ_ROUTE_SCHEDD, t);
    }
    if (queued) return 1;
    dprintfx(D::ALWAYS, "Transaction %d cannot be queued to the Schedd on %s.\n", number,
             host.c_str());
    return 0;
}

bool known(const string &name) { return !name.empty() && Machine::get_machine(name) != nullptr; }
}  // namespace TreeRoutes

TreeReportOutbound::TreeReportOutbound(int number, const string &stepId, const string &scheddHost)
    : OutboundTransAction(number, ZQ_SOCKET_STREAM), stepId_(stepId), scheddHost_(scheddHost) {
    statusList.lookupByKey = 1;
}

// Keeps one entry per machine: c ends on the entry found or on the one just inserted, and the
// status is written into that entry's own attribute. Appending the same machine twice therefore
// updates its entry instead of adding a second.
void TreeReportOutbound::append(ZqMachine *machine, const Status &status, bool withUsage) {
    StartdStep::MachineStatusSet::cursor_t c = nullptr;
    if (!statusList.find(machine, c)) statusList.insert_last(machine, c);
    Status *mine = c->elem->attribute;
    mine->update(status);
    if (withUsage) {
        // An accounting entry gets a usage object even when the status has none, in which case it
        // stays as constructed. Filling a new object keeps the report apart from the usage held by
        // the source.
        auto *usage = new DispatchUsage();
        if (status.dispatchUsage()) usage->dup(*status.dispatchUsage());
        mine->dispatchUsage(usage);
    }
}

// Copies a whole set into this report, and is how a fallback transaction takes over the list of
// the one it replaces. The walk ends at the first link without an element or machine, while an
// entry that merely lacks a status is skipped.
void TreeReportOutbound::appendAll(StartdStep::MachineStatusSet &pairs, bool withUsage) {
    for (auto *link = pairs.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next) {
        if (!link->elem->attribute) continue;
        if (withUsage)
            dprintfx(kTree, "H_ACCT_SEND:The Acct appended to StatusList for the machine (%s).\n",
                     link->elem->object->name().c_str());
        else
            dprintfx(kTree,
                     "H_STATUS_SEND:The Status appended to StatusList for the machine (%s) is "
                     "(%s).\n",
                     link->elem->object->name().c_str(),
                     Status::stateName(link->elem->attribute->state()));
        append(link->elem->object, *link->elem->attribute, withUsage);
    }
}

// The host comes from the queue the transaction sits on. Without a queue the result is empty, so
// the log lines that use it still print.
string TreeReportOutbound::peerHost() {
    MachineQueue *q = queue();
    return q ? q->host() : string();
}

// Writes the step id, the dispatch time if asked for, the list and one or two ends of record, then
// reads the answer into ack_. The inbound do_command methods read these fields in the same order,
// so a change here needs one there. The failure texts are formats taking the program name and the
// step id; a null secondEndFailure means a single end of record.
int TreeReportOutbound::exchange(bool withTime, int64_t dispatchTime, const char *listFailure,
                                 const char *endFailure, const char *secondEndFailure) {
    const char *prog = programName();
    const char *id = stepId_.c_str();
    // Set for this exchange only and put back to 0 at the end. That is why a failure clears ok and
    // falls through the remaining tests instead of returning at once.
    stream_->transactionCode = static_cast<int>(routeFlag());
    stream_->encode();
    int ok = 1;
    if (!stream_->route(stepId_)) {
        dprintfx(0x81, 28, 56, "%1$s: 7628-426 Cannot send step id %2$s.\n", prog, id);
        ok = 0;
    }
    int dispatched = i64toi32(dispatchTime);
    if (ok && withTime && !stream_->route(dispatched)) {
        dprintfx(D::ALWAYS, "%s: Cannot send step %s dispatch time.\n", prog, id);
        ok = 0;
    }
    Element *list = &statusList;
    if (ok && !stream_->route(list)) {
        dprintfx(D::ALWAYS, listFailure, prog, id);
        ok = 0;
    }
    if (ok && !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, endFailure, prog, id);
        ok = 0;
    }
    if (ok && secondEndFailure && !stream_->endofrecord(1)) {
        dprintfx(D::ALWAYS, secondEndFailure, prog, id);
        ok = 0;
    }
    if (ok) {
        stream_->decode();
        // The stream has just been turned round to reading: the first skiprecord moves to the
        // answer's record and the second goes past its end. A report that was written in full
        // still counts as failed if its answer cannot be read.
        if (!stream_->skiprecord() || !stream_->route(ack_) || !stream_->skiprecord()) {
            dprintfx(D::ALWAYS, 28, 57,
                     "%1$s: 7628-427 Error receiving acknowledgement for step %2$s.\n", prog, id);
            ok = 0;
        }
    }
    stream_->transactionCode = 0;
    // Only a failure is recorded here; after a success status_ keeps the value it had.
    if (!ok) status_ = 0;
    return ok;
}

// Runs after exchange has read an answer of kAskNetworks, on the same stream, which must be turned
// back to writing first. The count is loaded once so that the value sent and the value logged
// agree. A negative count, or no daemon object, is sent as 0. No answer is read for it, and a
// failure to send clears status_.
void TreeReportOutbound::sendNetworks(const char *label) {
    const string host = peerHost();
    int networks = Startd::theStartd ? Startd::theStartd->number_of_networks.load() : 0;
    if (networks < 0) networks = 0;
    stream_->encode();
    if (stream_->route(networks) && stream_->endofrecord(1)) {
        dprintfx(kNetworks, "QEL: %s: Send number_of_network=%d to Schedd on %s\n", label,
                 networks, host.c_str());
        return;
    }
    dprintfx(D::ALWAYS,
             "QEL: %s: Failed to send number_of_network=%d to Schedd on %s, errorCode=%d\n", label,
             networks, host.c_str(), 0);
    status_ = 0;
}

// ---- HierarchicalStatus (158) out.

HierarchicalStatusOutboundTransaction::HierarchicalStatusOutboundTransaction(
    const string &stepId, const string &scheddHost, int64_t dispatchTime)
    : TreeReportOutbound(158, stepId, scheddHost), dispatchTime_(dispatchTime) {}

// Lowering the shutdown count in the destructor covers every end of a counted report, including
// one that is dropped without being delivered.
HierarchicalStatusOutboundTransaction::~HierarchicalStatusOutboundTransaction() {
    if (countsActiveStep_ && Startd::theStartd) Startd::theStartd->decrShutdownActiveCount();
}

// Shared by the report to the parent and the one to the job-queue daemon; a status carries the
// dispatch time and a second end of record, which accounting does not. The list is logged even
// when the exchange failed, so callers must go by the returned value.
int TreeReportOutbound::routeStatusList(int64_t dispatchTime, const string &host,
                                        const string &when) {
    dprintfx(kJobFlow,
             "H_STATUS_SEND: Routing status to parent at %s for job step %s, dispatched at (%s).\n",
             host.c_str(), stepId_.c_str(), when.c_str());
    const int ok = exchange(true, dispatchTime, "%s: Cannot send step %s status List.\n",
                            "%s: Cannot send end of record for step %s status.\n",
                            "%s: Cannot send second end of record for step %s status.\n");
    for (auto *link = statusList.associations.firstLink();
         link && link->elem && link->elem->object; link = link->next)
        dprintfx(kTree, "H_STATUS_SEND:The Status recieved from the machine (%s) is (%s).\n",
                 link->elem->object->name().c_str(),
                 Status::stateName(link->elem->attribute ? link->elem->attribute->state() : 0));
    return ok;
}

void HierarchicalStatusOutboundTransaction::do_command() {
    const string host = peerHost();
    const string when = timeText(dispatchTime_);
    const char *id = stepId_.c_str();
    const int ok = routeStatusList(dispatchTime_, host, when);
    // A failed exchange does not fall back from here, since ack_ holds no valid answer. Past this
    // point the answer decides: 1 ends the work, 99 sends the network count and ends it, and -1
    // goes on to the fallback.
    if (!ok) return;
    dprintfx(kJobFlow, "H_STATUS_SEND: Status List routed to %s for step %s, dispatched at (%s).\n",
             host.c_str(), id, when.c_str());
    dprintfx(kNetworks | kJobFlow,
             "QEL: H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n", ack_,
             host.c_str(), id);
    if (ack_ == kAskNetworks)
        sendNetworks("virtual void HierarchicalStatusOutboundTransaction::do_command()");
    if (ack_ >= 0) return;
    // The receiver does not know the step, or refused the report.
    if (scheddHost_.empty()) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status "
                 "updation to Schedd failed.\n",
                 host.c_str(), id);
        return;
    }
    dprintfx(D::ALWAYS,
             "H_STATUS_SEND: The Startd on %s, does not recognize job step %s. The status will be "
             "sent to Schedd on %s.\n",
             host.c_str(), id, scheddHost_.c_str());
    fallBack();
}

// The list is copied because the new transaction has to outlive this one. Usage is left off, as
// this is a status report. toSchedd owns t from the call on, even when it fails, so t must not be
// used or deleted afterwards.
int HierarchicalStatusOutboundTransaction::fallBack() {
    auto *t = new HierarchicalStatusFailOutboundTransaction(stepId_, dispatchTime_);
    t->appendAll(statusList, false);
    if (TreeRoutes::toSchedd(scheddHost_, t)) return 1;
    dprintfx(D::ALWAYS, "H_STATUS_SEND: Step %s unable to queue Hierarchical Status to %s.\n",
             stepId_.c_str(), scheddHost_.c_str());
    return 0;
}

// Hands the report to the job-queue daemon instead of trying the parent again. The result is
// kRequeued in every case, also when no host is known or the fallback could not be queued; the log
// line is then the only trace of the report.
int HierarchicalStatusOutboundTransaction::reInit(int) {
    dprintfx(D::ALWAYS, "H_STATUS_SEND: HierarchicalStatusOutboundTransaction failed.\n");
    const string host = peerHost();
    if (scheddHost_.empty()) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_SEND: Can not connect to Startd on %s. The status updation to Schedd "
                 "failed.\n",
                 host.c_str());
        return kRequeued;
    }
    dprintfx(D::ALWAYS,
             "H_STATUS_SEND: Can not connect to the Startd on %s. The status will be sent to "
             "Schedd on %s.\n",
             host.c_str(), scheddHost_.c_str());
    fallBack();
    return kRequeued;
}

HierarchicalStatusFailOutboundTransaction::HierarchicalStatusFailOutboundTransaction(
    const string &stepId, int64_t dispatchTime)
    : TreeReportOutbound(158, stepId, string()), dispatchTime_(dispatchTime) {}

void HierarchicalStatusFailOutboundTransaction::do_command() {
    const string host = peerHost();
    const string when = timeText(dispatchTime_);
    const char *id = stepId_.c_str();
    const int ok = routeStatusList(dispatchTime_, host, when);
    if (!ok) return;
    dprintfx(kJobFlow,
             "H_STATUS_SEND: Status List routed successfully to %s for step %s, dispatched at "
             "(%s).\n",
             host.c_str(), id, when.c_str());
    dprintfx(kJobFlow, "H_STATUS_SEND: Acknowledgement, %d, received from %s for job step %s.\n",
             ack_, host.c_str(), id);
    if (ack_ == kAskNetworks)
        sendNetworks("virtual void HierarchicalStatusFailOutboundTransaction::do_command()");
    // A refusal here weighs more than one from a parent: the job-queue daemon itself does not know
    // the step, so the step is removed from this node.
    if (ack_ >= 0) return;
    dprintfx(D::ALWAYS,
             "H_STATUS_SEND: The Schedd on %s, does not recognize job step %s. The job step will "
             "be removed from this node.\n",
             host.c_str(), id);
    // The new thread needs its own copy of the id, since this transaction may be destroyed before
    // the thread reads it. The copy is deleted here only when the thread did not start.
    auto *copy = new string(stepId_);
    const int rc = Thread::start(&Startd::removeJob, copy, "Startd::removeJob");
    if (rc < 0) {
        delete copy;
        dprintfx(D::ALWAYS, "Cannot start new removeJob thread. rc = %d\n", rc);
        // Without the thread the removal cannot take place, and this is treated as fatal to the
        // daemon.
        if (Startd::theStartd) Startd::theStartd->terminate(1);
    }
}

// Shutdown is what ends the retries, so an unreachable job-queue daemon does not keep this report
// going then. With no daemon object the answer is kRetry.
int HierarchicalStatusFailOutboundTransaction::reInit(int) {
    dprintfx(D::ALWAYS,
             "HIERARCHICAL_JOB_STATUS: HierarchicalStatusFailOutboundTransaction failed.\n");
    // Sent again, with the queue's growing delay, until it is delivered.
    return Startd::theStartd && Startd::theStartd->shuttingDown() ? kGiveUp : kRetry;
}

// ---- HierarchicalAcct (160) out.

HierarchicalAcctOutboundTransaction::HierarchicalAcctOutboundTransaction(
    const string &stepId, const string &scheddHost)
    : TreeReportOutbound(160, stepId, scheddHost) {}

// Follows the status report, with two differences: no dispatch time goes out, so the receiver
// cannot compare dispatches, and an answer of 99 is plain acceptance with no network count to
// follow.
void HierarchicalAcctOutboundTransaction::do_command() {
    const string host = peerHost();
    const char *id = stepId_.c_str();
    const char *prog = programName();
    if (!exchange(false, 0, "%s: Cannot send step %s accounting List.\n",
                  "%s: Cannot send end of record for step %s status.\n", nullptr))
        return;
    dprintfx(kJobFlow, "%s: Acknowledgement, %d, received from %s for job step %s.\n", prog, ack_,
             host.c_str(), id);
    if (ack_ >= 0) return;
    if (scheddHost_.empty()) {
        dprintfx(kJobFlow,
                 "%s: The Startd on %s, does not recognize job step %s. The accounting updation "
                 "to Schedd failed.\n",
                 prog, host.c_str(), id);
        return;
    }
    dprintfx(kJobFlow,
             "%s: The Startd on %s, does not recognize job step %s. The accounting will be sent "
             "to Schedd on %s.\n",
             prog, host.c_str(), id, scheddHost_.c_str());
    fallBack();
}

int HierarchicalAcctOutboundTransaction::fallBack() {
    auto *t = new HierarchicalAcctFailOutboundTransaction(stepId_);
    // Passing true attaches the usage to each copied entry, which is what an accounting report is
    // sent for.
    t->appendAll(statusList, true);
    if (TreeRoutes::toSchedd(scheddHost_, t)) return 1;
    dprintfx(D::ALWAYS, "H_ACCT_SEND: Step %s unable to queue Hierarchical Accounting to %s.\n",
             stepId_.c_str(), scheddHost_.c_str());
    return 0;
}

int HierarchicalAcctOutboundTransaction::reInit(int) {
    const char *prog = programName();
    dprintfx(D::ALWAYS, "%s: HierarchicalStatusOutboundTransaction failed.\n", prog);
    const string host = peerHost();
    if (scheddHost_.empty()) {
        dprintfx(kJobFlow,
                 "%s: Can not connect to Startd on %s. The accounting updation to Schedd "
                 "failed.\n",
                 prog, host.c_str());
        // As with a status, the parent is not tried again, and without a job-queue host the
        // accounting goes no further.
        return kRequeued;
    }
    dprintfx(kJobFlow,
             "%s: Can't connect to Startd on %s. The accounting will be sent to Schedd on %s.\n",
             prog, host.c_str(), scheddHost_.c_str());
    fallBack();
    return kRequeued;
}

HierarchicalAcctFailOutboundTransaction::HierarchicalAcctFailOutboundTransaction(
    const string &stepId)
    : TreeReportOutbound(160, stepId, string()) {}

void HierarchicalAcctFailOutboundTransaction::do_command() {
    const string host = peerHost();
    const char *id = stepId_.c_str();
    const char *prog = programName();
    if (!exchange(false, 0, "%s: Cannot send step %s Acct List.\n",
                  "%s: Cannot send end of record for step %s Acct.\n", nullptr))
        return;
    dprintfx(kJobFlow, "%s: Acknowledgement, %d, received from %s for job step %s.\n", prog, ack_,
             host.c_str(), id);
    // A refusal is only logged. Removing an unknown step is left to the status report, whose
    // refusal starts removeJob.
    if (ack_ < 0)
        dprintfx(kJobFlow, "%s: The Schedd on %s, does not recognize job step %s.\n", prog,
                 host.c_str(), id);
}

int HierarchicalAcctFailOutboundTransaction::reInit(int) {
    dprintfx(D::ALWAYS, "%s: HierarchicalStatusOutboundTransaction failed.\n", programName());
    // The same rule as for a status sent to the job-queue daemon: retry until delivered, or until
    // the daemon shuts down.
    return Startd::theStartd && Startd::theStartd->shuttingDown() ? kGiveUp : kRetry;
}

// ---- HierarchicalStatus (158) in.

int HierarchicalStatusUpdateInboundTransaction::commandFilter() {
    return admitStartd(*this, "H_STATUS_RECEIVE");
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    ZqStream &s = stream();
    string why;
    const string child = PeerMachine::of(peer(), why);
    const char *from = child.c_str();
    // Stays 0 until the answer has been sent. The early returns below leave it so and send no
    // answer, which the sender sees as a failed exchange rather than a refusal.
    status_ = 0;
    s.decode();
    // The daemon object is tested before anything is read because judge uses it without a test of
    // its own.
    if (!Startd::theStartd || !s.route(stepId_)) {
        dprintfx(D::ALWAYS, "H_STATUS_RECEIVE: Error receiving step id from Startd on %s.\n",
                 from);
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::COMMAND, "@@@ HierarchicalStatusCmd stepid %s\n", id);
    if (!s.route(dispatchTime_)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving dispatch_time from Startd on %s, for step "
                 "%s.\n",
                 from, id);
        return;
    }
    const string when = timeText(dispatchTime_);
    dprintfx(kJobFlow,
             "H_STATUS_RECEIVE: Received step id %s (dispatched at %s) from Startd on %s.\n", id,
             when.c_str(), from);
    Element *into = &pairs_;
    if (!Element::route_decode(s, into)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving step %s (dispatched at %s) status from Startd "
                 "on %s.\n",
                 id, when.c_str(), from);
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_RECEIVE: Error receiving endofrecord for step %s (dispatched at %s) "
                 "status from Startd on %s.\n",
                 id, when.c_str(), from);
        return;
    }
    StartdStep *step = nullptr;
    // judge can set step and still refuse, for instance on a dispatch time that does not match.
    // The release at the end therefore depends on step, not on ack.
    int ack = judge(step, child);
    if (ack == 1) {
        dprintfx(kJobFlow, "H_STATUS_RECEIVE: Status update from node (%s) is received for step  %s.\n",
                 from, id);
        // The lock taken inside judge ended with that call, so the merge takes it again. The hold
        // lasts for this block only, which keeps the lock free while the answer is written to the
        // network.
        StartdStep::Hold children(*step, StartdStep::Lock::ChildrenStatus,
                                  "HierarchicalStatusUpdateInboundTransaction::do_command");
        // A merge that fails turns acceptance into a refusal, and the child then sends its status
        // to the job-queue daemon. This is why the answer has to wait for the merge.
        if (!step->mergeChildStatus(child, pairs_)) ack = -1;
    }
    if (!send_ack(ack))
        dprintfx(D::ALWAYS, "H_STATUS_RECEIVE: Error sending acknowledgement for step %s.\n", id);
    else
        status_ = 1;
    if (step)
        StartdStep::rel_ref(step,
                            "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()");
}

// Returns 1 to accept and -1 to refuse, the value that becomes the acknowledgement. The tests run
// from the step's existence through its dispatch and the sender's place in the tree to the
// reported state. Once the step is found it is handed out with a reference, even on refusal.
int HierarchicalStatusUpdateInboundTransaction::judge(StartdStep *&step, const string &child) {
    static const char *const label =
        "virtual void HierarchicalStatusUpdateInboundTransaction::do_command()";
    const char *id = stepId_.c_str();
    const string when = timeText(dispatchTime_);
    const string dispatched = " (dispatched at " + when + ")";
    StarterTable &table = Startd::theStartd->starterTable();
    // A report waits while the step is being started or rebuilt.
    table.lockHicForWrite(label);
    step = findStep(stepId_, label, "H_STATUS_RECEIVE", dispatched.c_str());
    // The table can be released here because the reference taken by findStep keeps the step alive
    // for the checks that follow.
    table.unlockHic(label);
    if (!step) return -1;
    // Keeps a report from an earlier dispatch away from the current one: with the step dispatched
    // at 1700000000, a report carrying 1690000000 is refused. A time of 0 makes no claim about the
    // dispatch and passes.
    if (dispatchTime_ != 0 && dispatchTime_ != i64toi32(step->dispatchTime())) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                 "dispatch time (%s), for step %s.\n",
                 when.c_str(), timeText(step->dispatchTime()).c_str(), id);
        return -1;
    }
    StartdStep::Hold children(*step, StartdStep::Lock::ChildrenStatus, label);
    // Only a machine below this node speaks, and only for its own subtree.
    if (!step->belowHere(child)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_RECEIVE: %s Startd on %s is not below this node in the step's tree.\n",
                 id, child.c_str());
        return -1;
    }
    // The first pair stands for the whole report. An empty list, a first entry without machine or
    // status, or a state the step does not accept refuses everything before the merge sees it.
    auto *first = pairs_.associations.firstLink();
    const bool valid = first && first->elem && first->elem->object && first->elem->attribute &&
                       step->acceptsChildStatus(first->elem->attribute->state());
    if (!valid) {
        dprintfx(kGeneral, "H_STATUS_RECEIVE: Received invalid status for step %s .\n", id);
        return -1;
    }
    dprintfx(kGeneral, "H_STATUS_RECEIVE: Received valid status for step %s .\n", id);
    return 1;
}

// ---- HierarchicalAcct (160) in.

int HierarchicalAcctUpdateInboundTransaction::commandFilter() {
    return admitStartd(*this, "H_ACCT_RECEIVE");
}

void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char *const label =
        "virtual void HierarchicalAcctUpdateInboundTransaction::do_command()";
    ZqStream &s = stream();
    string why;
    const string child = PeerMachine::of(peer(), why);
    const char *from = child.c_str();
    status_ = 0;
    s.decode();
    if (!Startd::theStartd || !s.route(stepId_)) {
        dprintfx(D::ALWAYS, "H_ACCT_RECEIVE: Error receiving step id from Startd on %s.\n", from);
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::COMMAND, "@@@ HierarchicalAcctCmd stepid %s machine %s\n", id, from);
    Element *into = &pairs_;
    // The list and the end of its record are read in one test. On failure nothing is merged and no
    // answer is sent, so status_ stays 0.
    if (!Element::route_decode(s, into) || !s.skiprecord()) {
        dprintfx(D::ALWAYS, "H_ACCT_RECEIVE: Error receiving step %s accounting from Startd on %s.\n",
                 id, from);
        return;
    }
    StartdStep *step = findStep(stepId_, label, "H_ACCT_RECEIVE", "");
    // Stays false for an unknown step as well as for a sender outside this node's subtree. Both
    // give -1, on which the child turns to the job-queue daemon.
    bool below = false;
    if (step) {
        StartdStep::Hold children(*step, StartdStep::Lock::ChildrenStatus, label);
        below = step->belowHere(child);
    }
    if (step && !below)
        dprintfx(D::ALWAYS,
                 "H_ACCT_RECEIVE: %s Startd on %s is not below this node in the step's tree.\n",
                 id, from);
    const int ack = below ? 1 : -1;
    // Answered before the merge: a lost answer does not lose the usage.
    if (!send_ack(ack))
        dprintfx(D::ALWAYS, "H_ACCT_RECEIVE: Error sending acknowledgement for step %s.\n", id);
    else
        status_ = 1;
    if (below) {
        dprintfx(kJobFlow, "H_ACCT_RECEIVE: Accounting update from node (%s) is received for step %s.\n",
                 from, id);
        // Taken a second time because the first hold ended with its block, so that sending the
        // answer does not keep other users of the children's status waiting.
        StartdStep::Hold children(*step, StartdStep::Lock::ChildrenStatus, label);
        step->mergeChildAcct(child, pairs_);
    }
    // Covers the refused case too, where the step was found but the sender is not below this node.
    if (step) StartdStep::rel_ref(step, label);
}
