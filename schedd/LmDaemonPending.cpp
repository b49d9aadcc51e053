// Work that belongs to pieces of the daemon not built yet: the job-key
// pool that the start-up recovery hands on and the notices to API
// listeners. Each request is logged and nothing is claimed to have been
// done.
#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"

void logNotAvailable(const char *what, const string &id) {
    dprintfx(D::JOBFLOW, "%s: %s for %s is not available in this daemon.\n", "LmDaemon", what,
             id.c_str());
}

void LmDaemon::recordJobKey(Step *step, int key) {
    string what = string::format("Recording job key %d", key);
    logNotAvailable(what.c_str(), step->id());
}

void LmDaemon::tellCkptAPI(ScheddStep *record) {
    logNotAvailable("The checkpoint listener's notice", record->stepId());
}
void LmDaemon::addVacateEvent(ScheddStep *record, Status *) {
    logNotAvailable("The vacate event", record->stepId());
}
