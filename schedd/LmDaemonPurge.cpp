// The purge of a machine: what is queued to it goes, and every step queued
// on it is vacated.
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/process/Routes.h"
#include "schedd/LmDaemon.h"
#include "schedd/PendingWork.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

namespace {
constexpr const char *kPurgeLabel = "void LmDaemon::purgeCommand(const string&)";

thread_local std::vector<ScheddStep *> *purgeSnapshot = nullptr;

void takeForPurge(ScheddStep *record) {
    record->get_stepRef(kPurgeLabel);
    purgeSnapshot->push_back(record);
}
}  // namespace

void LmDaemon::purgeCommand(const string &host) {
    ZqMachine *machine = Machine::find_machine(host, 1);
    if (!machine) {
        dprintfx(D::ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host.c_str());
        return;
    }
    Routes::cancelTransactions(machine->name());
    // The queued steps are taken under the machine's lock and vacated
    // after it, each under its own lock.
    std::vector<ScheddStep *> steps;
    if (auto *m = dynamic_cast<ScheddMachine *>(machine)) {
        purgeSnapshot = &steps;
        m->scanQueuedSteps(takeForPurge);
        purgeSnapshot = nullptr;
    }
    for (ScheddStep *record : steps) {
        queueVacateOrder(record);
        record->rel_stepRef(kPurgeLabel);
    }
    dprintfx(D::ALWAYS, "PURGE: All transactions to machine %s are purged.\n", host.c_str());
    machine->rel_ref(kPurgeLabel);
}
