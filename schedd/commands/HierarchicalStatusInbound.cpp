/*
 * Handles a status report in two phases. The first reads step id, dispatch time and machine/status
 * pairs, looks the step up, and settles on one acknowledgement: -1 for refused, 1 for accepted, or
 * 99 for accepted with a question about the number of networks. The second, run only after an
 * accepting answer, applies the pairs one by one under the step's lock. The step's record is held
 * by reference across both phases, but its lock is not, so the dispatch time is compared in each.
 */
#include "schedd/commands/HierarchicalStatusInbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/OrderedStatus.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/StepTree.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kLabel = "HierarchicalStatusUpdateInboundTx";
// The first value goes out as an acknowledgement, the second as the command sent to machines.
constexpr int kAskNetworks = 99, kRemoveStep = 161;

// The message is created with its first destination, so the caller's pointer stays null when no
// machine needs telling.
void addDestination(HierarchicalCommunique *&communique, const string &id, ZqMachine *m) {
    static const char *const fn = "HierarchicalStatusUpdateInboundTransaction::do_command";
    if (!communique) {
        communique = new HierarchicalCommunique(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, 0);
        dprintfx(D::HIERARCHICAL, "%s: Instantiated Hierachical Communique for step %s.\n", fn,
                 id.c_str());
    }
    communique->destination(m->name());
    dprintfx(D::HIERARCHICAL, " %s: Added destination machine %s for step %s. Total destinations %d\n",
             fn, m->name().c_str(), id.c_str(), communique->destinationCount());
}

// The caller gives up the message here: it is passed on to the daemon or, without one, deleted.
// Null means there was no destination and nothing is sent.
void sendRemove(HierarchicalCommunique *communique, string &id, int dispatchTime) {
    if (!communique) return;
    if (LmDaemon *daemon = LmDaemon::theLmDaemon)
        daemon->sendHierJobCmd(communique, id, kRemoveStep, nullptr, dispatchTime, 1, nullptr);
    else
        delete communique;
}
}  // namespace

void HierarchicalStatusUpdateInboundTransaction::stepNotFound() {
    dprintfx(D::COMMAND, "@@@ HierarchicalStatusCmd stepid %s\n", stepId_.c_str());
    HierarchicalCommunique *communique = nullptr;
    // The walk ends at the first link without an element or machine, so each destination added has
    // a machine behind it.
    for (auto *link = pairs_.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next)
        addDestination(communique, stepId_, link->elem->object);
    sendRemove(communique, stepId_, dispatchTime_);
}

void HierarchicalStatusUpdateInboundTransaction::do_command() {
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    const string peerName = peer() ? peer()->name() : string("unknown");
    const char *from = peerName.c_str();
    // The status stays 0 through every early return below and turns 1 once the whole report has
    // been read.
    status_ = 0;
    s.decode();
    if (!daemon || !s.route(stepId_)) {
        dprintfx(D::ALWAYS, "H_STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        return;
    }
    const char *id = stepId_.c_str();
    if (!s.route(dispatchTime_)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, id);
        return;
    }
    const string when = timeText(dispatchTime_);
    dprintfx(D::COMMAND, "@@@ HierarchicalStatusCmd stepid %s\n", id);
    dprintfx(D::JOBFLOW,
             "H_STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n", id,
             when.c_str(), from);
    // The pairs are decoded in place, into the member that both the refusal and the walk read
    // later.
    Element *into = &pairs_;
    if (!Element::route_decode(s, into)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd "
                 "on %s.\n",
                 id, when.c_str(), from);
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) "
                 "status from Startd on %s.\n",
                 id, when.c_str(), from);
        return;
    }
    status_ = 1;

    ZqMachine *sender = StepTree::provenSender(peer());
    int ack = -1;
    // Separates two kinds of refusal that share the answer -1: false for a missing step or another
    // dispatch, whose machines are told to drop it, and true for a sender outside the step, whose
    // list is ignored.
    bool known = false;
    // The lookup's reference is released under the same label on each way out from here.
    record_ = daemon->registry().findStep(stepId_, kLabel);
    LmStep *step = record_ ? record_->step() : nullptr;
    if (!record_) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at "
                 "%s).\n",
                 id, when.c_str());
    } else if (!step) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 id, when.c_str());
    } else {
        // The shared lock covers just these two reads; the decision below works on the copies, and
        // the lock is not held while the answer is sent.
        record_->ShareLock(kLabel);
        const int64_t stepTime = step->dispatchTime();
        const bool ofStep = StepTree::indexOf(record_, sender) >= 0;
        record_->UnLock(kLabel);
        known = true;
        // A time of 0 skips the comparison. For a step dispatched at 2000, a report with 2000 or 0
        // passes and one with 1000 is refused. The step's 64-bit time is narrowed to the width of
        // the received one.
        if (dispatchTime_ != 0 && dispatchTime_ != static_cast<int>(stepTime)) {
            known = false;
            dprintfx(D::ALWAYS,
                     "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                     "dispatch time (%s), for step %s.\n",
                     when.c_str(), timeText(stepTime).c_str(), id);
        } else if (!ofStep) {
            // Only a machine of the step reports for it; what a stranger
            // names is not acted on, nor told to drop the step.
            dprintfx(D::ALWAYS, "H_STATUS_UPDATE: %s Startd on %s is not a machine of the step.\n",
                     id, from);
        } else {
            dprintfx(D::GENERAL,
                     "H_STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     id, when.c_str());
            // A negative count means the daemon has no number of networks yet, so the
            // acknowledgement itself asks this sender for it.
            ack = daemon->numberOfNetworks() < 0 ? kAskNetworks : 1;
        }
    }
    if (ack == -1 && !known) stepNotFound();
    dprintfx(D::PARALLEL, "QEL: %s: Step %s: send ack=%d to Startd %s%s\n", kLabel, id, ack, from,
             ack == kAskNetworks ? " asking for number_of_networks." : "");
    if (!send_ack(ack))
        dprintfx(D::ALWAYS, "H_STATUS_UPDATE: Error sending acknowledgement for step %s.\n", id);
    if (ack == kAskNetworks) {
        // The reply to the question comes on the same connection, so the stream is turned back to
        // reading before the pairs are applied.
        s.decode();
        int networks = -1;
        const bool skipped = s.skiprecord();
        const bool read = s.route(networks);
        if (!skipped && !read) {
            dprintfx(D::ALWAYS, "QEL: H_STATUS_UPDATE: Error receiving num_network for step %s.\n",
                     id);
            // This return bypasses the release at the end of the method, so the reference is given
            // back here.
            record_->rel_stepRef(kLabel);
            record_ = nullptr;
            return;
        }
        dprintfx(D::PARALLEL, "QEL: %s: Step %s: received number_of_networks=%d from Startd %s\n",
                 kLabel, id, networks, from);
        // Only a count above 0 is kept; with 0 or the preset -1 the daemon's value stays negative
        // and a later report can ask again.
        if (networks > 0) daemon->setNumberOfNetworks(networks);
    }
    // An acknowledgement other than -1 implies that both the record and its step were found, which
    // the walk relies on without testing.
    if (ack != -1) {
        // The walk's stores are waited for once the step's lock is free,
        // by the durability waiter: the peer has its answer, and the
        // connection's next report is read meanwhile.
        StatusStoreScope stores(daemon->jobQueue(), StatusStoreScope::End::HandOver);
        walk(*daemon, sender);
    }
    // Also reached after a refusal: a record may have been found without a step, or for another
    // dispatch, and still holds its reference.
    if (record_) record_->rel_stepRef(kLabel);
    record_ = nullptr;
}

void HierarchicalStatusUpdateInboundTransaction::walk(LmDaemon &daemon, ZqMachine *sender) {
    const char *id = stepId_.c_str();
    const string senderName = sender ? sender->name() : string("unknown");
    HierarchicalCommunique *remove = nullptr;
    bool masterPort = false;
    // Held over the whole loop, so the checks and updates of all pairs see one state of the step.
    record_->Lock(kLabel);
    LmStep *step = record_->step();
    // The step may have been dispatched anew while the answer went out and
    // the networks came in: a report of the older dispatch changes nothing
    // of this one.
    const int64_t stepTime = step->dispatchTime();
    if (dispatchTime_ != 0 && dispatchTime_ != static_cast<int>(stepTime)) {
        dprintfx(D::ALWAYS,
                 "H_STATUS_UPDATE: The transaction dispatch time (%s) does not match the step "
                 "dispatch time (%s), for step %s.\n",
                 timeText(dispatchTime_).c_str(), timeText(stepTime).c_str(), id);
        // No destination has been gathered yet, so there is no message to send or delete.
        record_->UnLock(kLabel);
        return;
    }
    for (auto *link = pairs_.associations.firstLink(); link && link->elem && link->elem->object;
         link = link->next) {
        ZqMachine *m = link->elem->object;
        Status *received = link->elem->attribute;
        const char *name = m->name().c_str();
        // A machine without a stored status is not part of this dispatch. It is gathered for the
        // drop command, and the remaining pairs go on.
        Status *stored = step->machineStatus(m);
        if (!stored) {
            dprintfx(D::ALWAYS, "H_STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                     id, name);
            addDestination(remove, stepId_, m);
            continue;
        }
        if (!StepTree::speaksFor(record_, sender, m)) {
            dprintfx(D::ALWAYS,
                     "H_STATUS_UPDATE: %s Startd on %s does not report for machine %s, which is "
                     "not below it in the step's tree.\n",
                     id, senderName.c_str(), name);
            continue;
        }
        // A terminated status is closed to further reports, except in the states that still await
        // an end report.
        if (stored->isTerminated() && !OrderedStatus::awaitsEndReport(stored->state())) {
            dprintfx(D::ALWAYS, "H_STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                     id, name);
            continue;
        }
        if (!received) {
            dprintfx(D::ALWAYS, "H_STATUS_UPDATE:%s Null Status is received for machine %s .\n", id,
                     name);
            continue;
        }
        const int code = received->state();
        if ((code == Status::STATUS_STARTING || code == Status::STATUS_COMPLETED) &&
            record_->getPrimaryMachine() == sender)
            dprintfx(D::COMMAND, "(%s)%s from machine %s.\n", id, Status::stateName(code),
                     senderName.c_str());
        dprintfx(D::JOBFLOW, "H_STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
                 id, Status::stateName(code), name);
        // The check weighs the step's state, the machine's stored state and the reported one
        // together. A refusal drops this pair alone.
        if (!daemon.fsmCheck(step->state(), stored->state(), code)) {
            dprintfx(D::ALWAYS,
                     "H_STATUS_UPDATE: Cannot update step status. Current step status is %s, the "
                     "step machine status is %s, received step machine status is %s.\n",
                     Step::stateName(step->state()), Status::stateName(stored->state()),
                     Status::stateName(code));
            dprintfx(D::ALWAYS, "H_STATUS_UPDATE: The received step status will be ignored.\n");
            continue;
        }
        // The stored status changes first, so the command that follows is called with a record
        // that already holds the new state.
        stored->update(*received);
        daemon.jobStatusCommand(m, record_);
        // Only noted here: if three machines of an MPICH step report starting, the port is tried
        // once, after all pairs are applied.
        if (code == Status::STATUS_STARTING && (step->stepVars().flags & StepVars::MPICH))
            masterPort = true;
    }
    if (masterPort) daemon.tryToSendMasterPort(record_);
    record_->UnLock(kLabel);
    // Sent after the unlock, so the step's lock is not held while the drop command goes to the
    // gathered machines.
    sendRemove(remove, stepId_, dispatchTime_);
}
