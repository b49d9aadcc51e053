/*
 * Ends a step at the word of one of its machines: it reads the step id and the message, finds the
 * record, and under the record's lock adds the message and removes the step. A failed read sets
 * the status to 0; an unknown step or a sender outside the step is only logged.
 */
#include "schedd/commands/MpichTerminateInbound.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "runtime/model/Machine.h"
#include "schedd/StepTree.h"

void MpichTerminateStepInboundTransaction::do_command() {
    static const char *const label = "MpichTerm::do_command->findStep";
    ZqStream &s = stream();
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    string id, message;
    s.decode();
    if (!daemon || !s.route(id)) {
        dprintfx(D::ALWAYS, "MPICH_TERMINATE: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    if (!s.route(message)) {
        dprintfx(D::ALWAYS, "MPICH_TERMINATE: Cannot receive Error Msg.\n");
        status_ = 0;
        return;
    }
    dprintfx(D::JOBFLOW | D::GENERAL, "%s: Received MPICH terminate message %s\n", id.c_str(),
             message.c_str());
    ScheddStep *record = daemon->registry().findStep(id, label);
    if (!record || !record->step()) {
        dprintfx(D::ALWAYS, "MPICH_TERMINATE: Invalid step %s.\n", id.c_str());
        if (record) record->rel_stepRef(label);
        return;
    }
    ZqMachine *sender = StepTree::provenSender(peer());
    record->Lock(label);
    if (StepTree::indexOf(record, sender) >= 0) {
        // The message joins first, so that the step already carries it when removeStep runs.
        record->step()->messages(message);
        daemon->removeStep(record, nullptr);
    } else {
        dprintfx(D::ALWAYS, "MPICH_TERMINATE: Step %s is not ended: %s is not a machine of the step.\n",
                 id.c_str(), peer() ? peer()->name().c_str() : "unknown");
    }
    record->UnLock(label);
    // The reference goes last, since the record is still needed for the unlock.
    record->rel_stepRef(label);
}
