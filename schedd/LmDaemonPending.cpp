// Work that the start-up recovery hands to the status machine, to the
// orders to execution daemons and to the job-key pool. This daemon does not
// carry it out yet: each request is logged and nothing is claimed to have
// been done.
#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"

void logNotAvailable(const char *what, const string &id) {
    dprintfx(D::JOBFLOW, "%s: %s for %s is not available in this daemon.\n", "LmDaemon", what,
             id.c_str());
}

void LmDaemon::startJobStatusCommand(ScheddStep *record, ZqMachine *machine) {
    string what = string::format("The pending status update from %s",
                                 machine ? machine->name().c_str() : "an unknown machine");
    logNotAvailable(what.c_str(), record->stepId());
}

void LmDaemon::sendHierJobCmd(int command, const string &stepId, const Vector<string> &nodes,
                              int64_t) {
    string what = string::format("The tree command %d to %d machines", command, nodes.size());
    logNotAvailable(what.c_str(), stepId);
}

void LmDaemon::verifyJobStatus(ScheddStep *record) {
    logNotAvailable("The step verification", record->stepId());
}

void LmDaemon::recordJobKey(Step *step, int key) {
    string what = string::format("Recording job key %d", key);
    logNotAvailable(what.c_str(), step->id());
}
