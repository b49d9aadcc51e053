/*
 * Takes a step id and a port from a starter, keeps the port with the step and lets the daemon try
 * to send it on. The sender must be one of the step's machines; otherwise the port is dropped with
 * a log line. A failed read sets the status to 0, while an unknown step leaves it as it was.
 */
#include "schedd/commands/MpichReadyInbound.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/stream/ZqStream.h"
#include "schedd/LmDaemon.h"
#include "schedd/StepTree.h"

void MpichReadyInboundTransaction::do_command() {
    static const char *const label = "MpichReadyTx::do_command->findStep";
    ZqStream &s = stream();
    s.decode();
    if (!s.route(stepId_)) {
        dprintfx(D::ALWAYS, "MPICH_READY: Cannot receive step id.\n");
        status_ = 0;
        return;
    }
    if (!s.route(port_)) {
        dprintfx(D::ALWAYS, "MPICH_READY: Cannot receive master port.\n");
        status_ = 0;
        return;
    }
    const char *id = stepId_.c_str();
    dprintfx(D::JOBFLOW | D::GENERAL, "MPICH_READY: Received port %d for step %s.\n", port_, id);
    LmDaemon *daemon = LmDaemon::theLmDaemon;
    ScheddStep *record = daemon ? daemon->registry().findStep(stepId_, label) : nullptr;
    if (!record || !record->step()) {
        dprintfx(D::ALWAYS, "MPICH_READY: Invalid step %s.\n", id);
        // A record without a step still carries the reference findStep took.
        if (record) record->rel_stepRef(label);
        return;
    }
    ZqMachine *sender = StepTree::provenSender(peer());
    record->Lock(label);
    if (StepTree::indexOf(record, sender) >= 0) {
        // Stored before the call, which is given only the record and so has to find the port
        // there.
        record->mpichMasterPort = port_;
        daemon->tryToSendMasterPort(record);
    } else {
        dprintfx(D::ALWAYS, "MPICH_READY: The port for step %s is ignored: %s is not a machine of "
                            "the step.\n",
                 id, peer() ? peer()->name().c_str() : "unknown");
    }
    record->UnLock(label);
    record->rel_stepRef(label);
}
