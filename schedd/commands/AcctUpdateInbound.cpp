/*
 * Receives usage reports for a step and stores them in the step's per-machine status objects. Both
 * commands read a step id and then the usage, look the step up in the daemon's registry, answer,
 * and copy the usage under the step's lock through AcctUsage::take, which counts reports until a
 * round is full and then has the totals summed. The direct command files its one report under the
 * peer machine; the hierarchical one walks a list of machine and status pairs and judges each pair
 * separately. The step reference from findStep has to be given back after the lock is let go.
 */
#include "schedd/commands/AcctUpdateInbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/DispatchUsage.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/OrderedStatus.h"
#include "schedd/StepTree.h"

namespace AcctUsage {
// Must run with the record's lock held, since the stored status and the report counter change
// together. A report without usage leaves the stored figures alone but still counts towards the
// round.
void take(ScheddStep *record, Status &stored, const Status &received) {
    if (received.dispatchUsage()) {
        // The stored status gets its own usage object on first need; assign then copies the
        // values, so nothing in it points into the received object, which dies with the request.
        if (!stored.dispatchUsage()) stored.dispatchUsage(new DispatchUsage);
        stored.dispatchUsage()->assign(*received.dispatchUsage());
    }
    // With three machines the first two reports raise the counter to 1 and 2; the third makes it
    // 3, the totals are summed and the counter starts again at 0 for the next round.
    if (++record->usageReports >= record->machineCount()) {
        record->step()->recalcUsageTotal();
        record->usageReports = 0;
    }
}
}  // namespace AcctUsage

// Reads the whole report before the step is looked up, so an unknown step still leaves the stream
// at a record end and can be answered with 0. A missing step id or daemon ends the command without
// an answer.
void AcctUpdateInboundTransaction::do_command() {
    static const char *const label = "AcctUpdateInboundTx";
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    s.decode();
    if (!daemon || !s.route(stepId_)) {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Cannot receive step id from Startd.\n");
        status_ = 0;
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::COMMAND, "@@@ AcctUpdate stepid %s\n", id);
    Status received;
    received.dispatchUsage(new DispatchUsage);
    // The decoder is handed the address of a local status, so a report that breaks off halfway
    // never touches the stored one.
    Element *into = &received;
    bool ok = Element::route_decode(s, into) && s.skiprecord();
    ScheddStep *record = daemon->registry().findStep(stepId_, label);
    LmStep *step = record ? record->step() : nullptr;
    // A report that could not be read gets no answer. From here ok also covers the
    // acknowledgement: if that fails, the usage is not taken below, unlike in the hierarchical
    // command.
    if (ok) ok = send_ack(step ? 1 : 0) != 0;
    if (!step) {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Cannot find step %s in the tree.\n", id);
        // A record can exist without its step, and then the reference from findStep still has to
        // be released.
        if (record) record->rel_stepRef(label);
        status_ = ok ? 1 : 0;
        return;
    }
    // The usage is the sending machine's own.
    ZqMachine *sender = peer() ? Machine::get_machine(peer()->name()) : nullptr;
    const string from = sender ? sender->name() : (peer() ? peer()->name() : string("unknown"));
    record->Lock(label);
    // The status is looked up by the peer's machine, not by a name in the report. A peer that
    // resolves to no machine leaves this null and only a log line follows.
    Status *stored = sender ? step->machineStatus(sender) : nullptr;
    if (!stored) {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: Step %s cannot find status object for %s.\n", id,
                 from.c_str());
    } else if (ok) {
        AcctUsage::take(record, *stored, received);
        dprintfx(D::JOBFLOW, "ACCT_UPDATE: Step %s received usage from Startd for %s.\n", id,
                 from.c_str());
    } else {
        dprintfx(D::ALWAYS, "ACCT_UPDATE: %s cannot receive usage from Startd for %s.\n", id,
                 from.c_str());
    }
    record->UnLock(label);
    record->rel_stepRef(label);
    status_ = ok ? 1 : 0;
}

// Handles one message that covers several machines. The status stays 0 until the id and the full
// list are read, and is 1 from then on, even if the step is unknown or the answer fails.
void HierarchicalAcctUpdateInboundTransaction::do_command() {
    static const char *const findLabel = "StatusUpdateInboundTx";
    static const char *const label = "HierarchicalAcctUpdateInboundTx";
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    const string peerName = peer() ? peer()->name() : string("unknown");
    const char *from = peerName.c_str();
    status_ = 0;
    s.decode();
    if (!daemon || !s.route(stepId_)) {
        dprintfx(D::ALWAYS, "H_ACCT_UPDATE: Error receiving step id from Startd on %s.\n", from);
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::COMMAND, "@@@ HierarchicalAcctCmd stepid %s from %s\n", id, from);
    Element *into = &pairs_;
    if (!Element::route_decode(s, into) || !s.skiprecord()) {
        dprintfx(D::ALWAYS, "H_ACCT_UPDATE: Error receiving step %s accounting from Startd on %s.\n",
                 id, from);
        return;
    }
    status_ = 1;
    record_ = daemon->registry().findStep(stepId_, findLabel);
    LmStep *step = record_ ? record_->step() : nullptr;
    // Stays -1 both for a missing record and for a record without a step; 1 is also the condition
    // for the walk over the pairs.
    int ack = -1;
    if (!record_)
        dprintfx(D::ALWAYS, "H_ACCT_UPDATE: Could not find corresponding ScheddStep for %s .\n", id);
    else if (!step)
        dprintfx(D::ALWAYS, "H_ACCT_UPDATE: Could not find corresponding Step for %s .\n", id);
    else {
        dprintfx(D::GENERAL, "H_ACCT_UPDATE: Found corresponding ScheddStep for %s .\n", id);
        ack = 1;
    }
    // The usage is taken whether or not the answer gets through: the
    // sender cannot tell this report from a lost one, and a second copy
    // replaces the first.
    if (!send_ack(ack))
        dprintfx(D::ALWAYS, "H_ACCT_UPDATE: Error sending acknowledgement for step %s.\n", id);
    if (ack == 1) {
        // Found once before the loop, because the one sender is checked against the machine of
        // every pair.
        ZqMachine *sender = StepTree::provenSender(peer());
        record_->Lock(label);
        // The walk ends at the first link without a pair or without a machine. The checks inside
        // skip just the pair at hand, so one rejected machine does not cost the others their
        // usage.
        for (auto *link = pairs_.associations.firstLink(); link && link->elem && link->elem->object;
             link = link->next) {
            ZqMachine *m = link->elem->object;
            Status *stored = step->machineStatus(m);
            const char *name = m->name().c_str();
            if (!stored) {
                dprintfx(D::ALWAYS, "H_ACCT_UPDATE: %s Cannot find status object for machine %s.\n",
                         id, name);
            } else if (!StepTree::speaksFor(record_, sender, m)) {
                dprintfx(D::ALWAYS,
                         "H_ACCT_UPDATE: %s Startd on %s does not report for machine %s, which is "
                         "not below it in the step's tree.\n",
                         id, from, name);
            } else if (!link->elem->attribute) {
                dprintfx(D::ALWAYS, "H_ACCT_UPDATE:%s Null Status is received for machine %s .\n",
                         id, name);
            } else if (OrderedStatus::isFinal(*stored) && !link->elem->attribute->isTerminated()) {
                // A running total that travelled up the tree arrives after
                // the machine's own final report: it does not replace it.
                dprintfx(D::ALWAYS,
                         "H_ACCT_UPDATE: %s Running usage of machine %s is older than its final "
                         "usage.\n",
                         id, name);
            } else {
                // Each accepted pair counts as one report of the round, so a message with four
                // accepted machines moves the counter four times and may complete the round
                // midway.
                AcctUsage::take(record_, *stored, *link->elem->attribute);
                dprintfx(D::JOBFLOW, "H_ACCT_UPDATE: Step %s received usage from Startd for %s.\n",
                         id, name);
            }
        }
        record_->UnLock(label);
    }
    // Released after the unlock, because the lock belongs to the record that this reference holds.
    if (record_) record_->rel_stepRef(label);
    record_ = nullptr;
}
