/*
 * Each call applies one switch table operation to one adapter, and its return value tells the walk
 * whether to go on. After a failed load the walk stops if the adapter answers 1 for all tables
 * being required. Unload, free, consume and enable go on after a failure, while disable and its
 * check stop there. The adapter's answer goes to result, which outlives the call along with the
 * rest of the object's state.
 */
#include "startd/StepSwitchTableFunctor.h"

#include "runtime/base/Log.h"
#include "runtime/model/ZqSwitchAdapter.h"
#include "runtime/model/ZqSwitchTable.h"
#include "startd/StartdStep.h"

int LoadSWT::operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) {
    // Finds the slot of the usage name or appends one with loaded 0. If two adapters share a name
    // and only one of them loads, there is one slot and loaded ends as 1, in either order.
    size_t at = 0;
    while (at < usageNames.size() && !(usageNames[at] == t->usageName)) ++at;
    if (at == usageNames.size()) {
        usageNames.push_back(t->usageName);
        loaded.push_back(0);
    }
    result = a->loadSwitchTable(step->id(), *t, error);
    if (result == 0) {
        loaded[at] = 1;
        return 1;
    }
    allRequired = a->allSwitchTablesRequired();
    return allRequired == 1 ? 0 : 1;
}

int UnloadSWT::operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) {
    result = a->unloadSwitchTable(step->id(), *t, error);
    return 1;
}

int FreeSWT::operator()(ZqSwitchAdapter *a, StartdStep *, ZqSwitchTable *t) {
    result = a->freeSwitchTable(*t, error);
    return 1;
}

int ConsumeSWT::operator()(ZqSwitchAdapter *a, StartdStep *, ZqSwitchTable *t) {
    result = a->consumeSwitchTable(*t, error);
    return 1;
}

int EnableSWT::operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) {
    // The walk goes on after a failure, which stays the answer.
    const int rc = a->actSwitchTable(*t, ZqSwitchAdapter::kEnable);
    // Only a failure is stored, so a later success cannot hide it: answers 0, 5, 0 leave result at
    // 5.
    if (rc != 0) result = rc;
    if (rc != 0)
        dprintfx(D::ALWAYS, "%s enable FAILED for %s on adapter %s.\n", name().c_str(),
                 step->id().c_str(), a->name().c_str());
    return 1;
}

int DisableSWT::operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) {
    result = a->actSwitchTable(*t, ZqSwitchAdapter::kDisable);
    if (result == 0) return 1;
    dprintfx(D::ALWAYS, "%s disable FAILED for %s on adapter %s.\n", name().c_str(),
             step->id().c_str(), a->name().c_str());
    return 0;
}

int CheckForDisableSWT::operator()(ZqSwitchAdapter *a, StartdStep *step, ZqSwitchTable *t) {
    result = a->actSwitchTable(*t, ZqSwitchAdapter::kCheckForDisable);
    if (result == 0) return 1;
    dprintfx(D::ALWAYS, "%s check for disable FAILED for %s on adapter %s.\n", name().c_str(),
             step->id().c_str(), a->name().c_str());
    return 0;
}
