// Work that belongs to pieces of the daemon not built yet: the status
// machine's pending updates and the job-key pool that the start-up recovery
// hands on, and the step outcomes, reports and notices that the start
// orders and the orders to execution daemons lead to. Each request is
// logged and nothing is claimed to have been done.
#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"

void logNotAvailable(const char *what, const string &id) {
    dprintfx(D::JOBFLOW, "%s: %s for %s is not available in this daemon.\n", "LmDaemon", what,
             id.c_str());
}

namespace {
string onMachine(const char *what, ZqMachine *machine) {
    return string::format("%s on %s", what, machine ? machine->name().c_str() : "no machine");
}
string atIndex(const char *what, int index) {
    return string::format("%s on machine %d", what, index);
}
}  // namespace

void LmDaemon::startJobStatusCommand(ScheddStep *record, ZqMachine *machine) {
    string what = string::format("The pending status update from %s",
                                 machine ? machine->name().c_str() : "an unknown machine");
    logNotAvailable(what.c_str(), record->stepId());
}

void LmDaemon::recordJobKey(Step *step, int key) {
    string what = string::format("Recording job key %d", key);
    logNotAvailable(what.c_str(), step->id());
}

void LmDaemon::forceReject(ScheddStep *record, ZqMachine *machine, const string &) {
    logNotAvailable(onMachine("The forced reject", machine).c_str(), record->stepId());
}
void LmDaemon::forceIdle(ScheddStep *record, int index) {
    logNotAvailable(atIndex("The forced idle", index).c_str(), record->stepId());
}
void LmDaemon::forceRemove(ScheddStep *record, int index) {
    logNotAvailable(atIndex("The forced remove", index).c_str(), record->stepId());
}
void LmDaemon::forceRemoveByMachine(ScheddStep *record, ZqMachine *machine) {
    logNotAvailable(onMachine("The forced remove", machine).c_str(), record->stepId());
}
void LmDaemon::purgeIdle(ScheddStep *record, int index) {
    logNotAvailable(atIndex("The idle purge", index).c_str(), record->stepId());
}
void LmDaemon::noVerification(ScheddStep *record, int index) {
    logNotAvailable(atIndex("The failed verification", index).c_str(), record->stepId());
}
void LmDaemon::rejectStep(ScheddStep *record, int index) {
    logNotAvailable(atIndex("The step reject", index).c_str(), record->stepId());
}
void LmDaemon::jobStatusCommand(ZqMachine *machine, ScheddStep *record) {
    logNotAvailable(onMachine("The status handling", machine).c_str(), record->stepId());
}
void LmDaemon::completeNonRestartableJob(ScheddStep *record, int mail) {
    string what = string::format("The completion as not restartable (mail %d)", mail);
    logNotAvailable(what.c_str(), record->stepId());
}
void LmDaemon::holdStep(ScheddStep *record, int holdType) {
    string what = string::format("The hold of type %d", holdType);
    logNotAvailable(what.c_str(), record->stepId());
}
void LmDaemon::tellCM(ScheddStep *record, int state, int code) {
    string what = string::format("The central manager's report of state %d (code %d)", state, code);
    logNotAvailable(what.c_str(), record->stepId());
}
void LmDaemon::tellAPI(ScheddStep *record) {
    logNotAvailable("The API listener's notice", record->stepId());
}
void LmDaemon::tellISS(ScheddStep *record) {
    logNotAvailable("The ISS listener's notice", record->stepId());
}
void LmDaemon::tellCkptAPI(ScheddStep *record) {
    logNotAvailable("The checkpoint listener's notice", record->stepId());
}
void LmDaemon::notifyUser(ScheddStep *record, int mail, int message) {
    string what = string::format("The mail %d (message %d)", mail, message);
    logNotAvailable(what.c_str(), record->stepId());
}
void LmDaemon::reportStepGone(const string &stepId) {
    logNotAvailable("The central manager's JobStatus 8 report", stepId);
}
void LmDaemon::addVacateEvent(ScheddStep *record, Status *) {
    logNotAvailable("The vacate event", record->stepId());
}
