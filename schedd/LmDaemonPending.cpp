// Work that the start-up recovery hands to the status machine, to the
// orders to execution daemons and to the job-key pool. This daemon does not
// carry it out yet: each request is logged and nothing is claimed to have
// been done.
#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "schedd/LmDaemon.h"

namespace {
void notAvailable(const char *what, const string &id) {
    dprintfx(D::JOBFLOW, "%s: %s for %s is not available in this daemon.\n", "LmDaemon", what,
             id.c_str());
}
}  // namespace

void LmDaemon::startJobStatusCommand(ScheddStep *record, ZqMachine *machine) {
    string what = string::format("The pending status update from %s",
                                 machine ? machine->name().c_str() : "an unknown machine");
    notAvailable(what.c_str(), record->stepId());
}

void LmDaemon::sendHierJobCmd(int command, const string &stepId, const Vector<string> &nodes,
                              int64_t) {
    string what = string::format("The tree command %d to %d machines", command, nodes.size());
    notAvailable(what.c_str(), stepId);
}

void LmDaemon::verifyJobStatus(ScheddStep *record) {
    notAvailable("The step verification", record->stepId());
}

void LmDaemon::recordJobKey(Step *step, int key) {
    string what = string::format("Recording job key %d", key);
    notAvailable(what.c_str(), step->id());
}
