/*
 * Takes one machine's status report for a step and applies it in two passes. The first reads the
 * whole record, checks it under a shared step lock and sends an answer, after which the sender may
 * be asked for the number of networks. The second takes the full lock, repeats the checks and,
 * when fsmCheck agrees, updates the stored status and passes the change on. No step lock is held
 * while the answer and the networks travel, so the stored status is looked up anew in the second
 * pass.
 */
#include "schedd/commands/StatusUpdateInbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Status.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/OrderedStatus.h"
#include "schedd/StatusStoreScope.h"
#include "schedd/TimeText.h"

namespace {
constexpr const char *kLabel = "StatusUpdateInboundTx";
constexpr int kAskNetworks = 99;

// The machine's stored status, when the report may change it; else the
// reason is logged.
Status *liveStatus(LmStep *step, ZqMachine *machine, const string &id) {
    // No machine means no status either, so an unknown sender ends in the first refusal below.
    Status *status = machine ? step->machineStatus(machine) : nullptr;
    const char *name = machine ? machine->name().c_str() : "unknown";
    if (!status) {
        dprintfx(D::ALWAYS, "STATUS_UPDATE: %s Cannot find status object for machine %s.\n",
                 id.c_str(), name);
        return nullptr;
    }
    // A terminated status refuses further changes, but one whose state still awaits its end report
    // goes through, or that last report would be lost.
    if (status->isTerminated() && !OrderedStatus::awaitsEndReport(status->state())) {
        dprintfx(D::ALWAYS, "STATUS_UPDATE: %s Status for machine %s is already terminated.\n",
                 id.c_str(), name);
        return nullptr;
    }
    return status;
}

// Whether a report of the dispatch at dispatchTime (0: any) is about the
// step's current dispatch; else that is logged.
bool sameDispatch(LmStep *step, int dispatchTime, const string &when, const string &id) {
    const int64_t stepTime = step->dispatchTime();
    // Both sides are compared as int because the report carries its time as one. With a step
    // dispatched at 5000, a report of 5000 or 0 passes and one of 4000 is logged and refused.
    if (dispatchTime == 0 || dispatchTime == static_cast<int>(stepTime)) return true;
    dprintfx(D::ALWAYS,
             "STATUS_UPDATE: The transaction dispatch time (%s) does not match the step dispatch "
             "time (%s), for step %s.\n",
             when.c_str(), timeText(stepTime).c_str(), id.c_str());
    return false;
}
}  // namespace

// status_ is cleared only when reading the report fails, and then no answer goes out. A report
// that was read but is refused gets the answer -1 and leaves status_ as it was.
void StatusUpdateInboundTransaction::do_command() {
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    const string peerName = peer() ? peer()->name() : string("unknown");
    const char *from = peerName.c_str();
    s.decode();
    string id;
    if (!daemon || !s.route(id)) {
        dprintfx(D::ALWAYS, "STATUS_UPDATE: Error receiving step id from Startd on %s.\n", from);
        status_ = 0;
        return;
    }
    int dispatchTime = 0;
    if (!s.route(dispatchTime)) {
        dprintfx(D::ALWAYS,
                 "STATUS_UPDATE: Error receiving dispatch_time from Startd on %s, for step %s.\n",
                 from, id.c_str());
        status_ = 0;
        return;
    }
    const string when = timeText(dispatchTime);
    dprintfx(D::JOBFLOW, "STATUS_UPDATE: Received step id %s (dispatched at %s) from Startd on %s.\n",
             id.c_str(), when.c_str(), from);
    Status received;
    Element *into = &received;
    if (!Element::route_decode(s, into)) {
        dprintfx(D::ALWAYS,
                 "STATUS_UPDATE: Error receiving step %s (dispatched at %s) status from Startd on "
                 "%s.\n",
                 id.c_str(), when.c_str(), from);
        status_ = 0;
        return;
    }
    if (!s.skiprecord()) {
        dprintfx(D::ALWAYS,
                 "STATUS_UPDATE: Error receiving endofrecord for step %s (dispatched at %s) status "
                 "from Startd on %s.\n",
                 id.c_str(), when.c_str(), from);
        status_ = 0;
        return;
    }

    // The machine the report is about is the one that sent it.
    ZqMachine *machine = peer() ? Machine::get_machine(peer()->name()) : nullptr;
    // Stays -1 unless the step, its status for the sending machine and the dispatch all check out.
    int ack = -1;
    ScheddStep *record = daemon->registry().findStep(id, kLabel);
    LmStep *step = record ? record->step() : nullptr;
    if (!record) {
        dprintfx(D::ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding ScheddStep for %s (dispatched at "
                 "%s).\n",
                 id.c_str(), when.c_str());
    } else if (!step) {
        dprintfx(D::ALWAYS,
                 "STATUS_UPDATE: Could not find corresponding Step for %s (dispatched at %s).\n",
                 id.c_str(), when.c_str());
    } else {
        record->ShareLock(kLabel);
        // Only the yes or no is kept: the status pointer is not to be used once the lock is free.
        const bool live = liveStatus(step, machine, id) != nullptr;
        const bool same = live && sameDispatch(step, dispatchTime, when, id);
        record->UnLock(kLabel);
        if (same) {
            dprintfx(D::GENERAL,
                     "STATUS_UPDATE: Found corresponding ScheddStep for %s (dispatched at %s).\n",
                     id.c_str(), when.c_str());
            // A negative count means it is not known yet: -1 gives the answer 99, while 0 or 4
            // gives 1.
            ack = daemon->numberOfNetworks() < 0 ? kAskNetworks : 1;
        }
    }
    dprintfx(D::PARALLEL, "QEL: %s: Step %s: send ack=%d to Startd %s%s\n", kLabel, id.c_str(), ack,
             from, ack == kAskNetworks ? " asking for number_of_networks." : "");
    if (!send_ack(ack))
        dprintfx(D::ALWAYS, "STATUS_UPDATE: Error sending acknowledgement for step %s.\n",
                 id.c_str());
    if (ack == kAskNetworks) {
        s.decode();
        int networks = -1;
        const bool skipped = s.skiprecord();
        const bool read = s.route(networks);
        if (!skipped && !read) {
            dprintfx(D::ALWAYS, "QEL: STATUS_UPDATE: Error receiving num_network for step %s.\n",
                     id.c_str());
            record->rel_stepRef(kLabel);
            return;
        }
        dprintfx(D::PARALLEL, "QEL: %s: Step %s: received number_of_networks=%d from Startd %s\n",
                 kLabel, id.c_str(), networks, from);
        // Without a positive number the daemon's count is left alone, so while it stays negative
        // the next accepted report asks again.
        if (networks > 0) daemon->setNumberOfNetworks(networks);
    }
    dprintfx(D::JOBFLOW, "STATUS_UPDATE: Step %s receiving status %s from Startd on machine %s.\n",
             id.c_str(), Status::stateName(received.state()), from);
    dprintfx(D::COMMAND, "@@@ JobStatus %s stepid %s from %s\n",
             Status::stateName(received.state()), id.c_str(), from);
    // Past this exit the record, step and machine are known to exist, since ack is 1 or 99 only
    // when all three were found. Here the record may be null, hence the test.
    if (ack == -1) {
        if (record) record->rel_stepRef(kLabel);
        return;
    }
    {
        // The report's stores are waited for once the step's lock is free,
        // by the durability waiter: the peer has its answer, and the
        // connection's next report is read meanwhile.
        StatusStoreScope stores(daemon->jobQueue(), StatusStoreScope::End::HandOver);
        record->Lock(kLabel);
        // The step may have been dispatched anew while the answer went out
        // and the networks came in: a report of the older dispatch changes
        // nothing of this one.
        Status *stored =
            sameDispatch(step, dispatchTime, when, id) ? liveStatus(step, machine, id) : nullptr;
        if (stored) {
            // The check needs three states: the step's, this machine's stored one and the new one.
            // On refusal the stored status stays as it is, although the sender already has a
            // positive answer.
            if (daemon->fsmCheck(step->state(), stored->state(), received.state())) {
                stored->update(received);
                if (received.state() == Status::STATUS_STARTING &&
                    (step->stepVars().flags & StepVars::MPICH))
                    daemon->tryToSendMasterPort(record);
                daemon->jobStatusCommand(machine, record);
            } else {
                dprintfx(D::ALWAYS,
                         "STATUS_UPDATE: Cannot update step status. Current step status is %s, the "
                         "step machine status is %s, received step machine status is %s.\n",
                         Step::stateName(step->state()), Status::stateName(stored->state()),
                         Status::stateName(received.state()));
                dprintfx(D::ALWAYS, "STATUS_UPDATE: The received step status will be ignored.\n");
            }
        }
        // Has to happen inside the block: the store scope ends at the brace, and must do so with
        // the lock free.
        record->UnLock(kLabel);
    }
    // Last use of the record, as UnLock above still needs it.
    record->rel_stepRef(kLabel);
}
