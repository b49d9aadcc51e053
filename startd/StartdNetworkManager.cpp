/*
 * Picks the adapter that serves a step's network usage and turns what it allocates into rows of
 * the step's switch tables. One manager per process holds the adapter set, built once from the
 * configuration unless useAdapters() supplied it first. Filling the tables and clearing preempted
 * resources both reach the set through adapters(), so either may be the call that builds it.
 */
#include "startd/StartdNetworkManager.h"

#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqMachineStanza.h"
#include "runtime/model/Node.h"
#include "runtime/model/ZqNetworkUsage.h"
#include "runtime/model/ZqSwitchTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"

StartdNetworkManager &StartdNetworkManager::instance() {
    static StartdNetworkManager manager;
    return manager;
}

ZqMachineAdapters &StartdNetworkManager::adapters() {
    // The first call settles the set. Without a daemon, a configuration or a stanza for the local
    // machine it is built from an empty list, and later calls do not look at the configuration
    // again.
    std::call_once(made_, [this] {
        Startd *d = Startd::theStartd;
        ZqConfig *current = ZqConfig::current();
        ZqMachineStanza *stanza =
            d && current ? current->findMachine(d->localMachineName()) : nullptr;
        const string dir = d ? recordDirectory(d->executeDirectory()) : string();
        adapters_.build(stanza ? stanza->adapters() : std::vector<ZqAdapter *>(), dir);
    });
    return adapters_;
}

void StartdNetworkManager::useAdapters(const std::vector<ZqAdapter *> &stanzas,
                                       const string &dir) {
    // Spends the flag on an empty function, so that a later adapters() does not replace these
    // stanzas with the configured ones.
    std::call_once(made_, [] {});
    adapters_.build(stanzas, dir);
}

ZqSwitchAdapter *StartdNetworkManager::firstNamed(const char *prefix) {
    // Switch adapters are passed over even when their name matches. The pointer returned is
    // borrowed; the adapter set keeps ownership.
    for (const auto &a : adapters().adapters())
        if (!a->isKindOf(ConfigType::SWITCH_ADAPTER) && a->name().startsWith(prefix))
            return a.get();
    return nullptr;
}

bool StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep *step, ZqNetworkUsage *usage,
                                                          std::vector<ZqSwitchTable *> &tables) {
    static const char *const fn =
        "Boolean StartdNetworkManager::buildLocalPartialNetworkTables(StartdStep*, "
        "ZqNetworkUsage*, vector<ZqSwitchTable*>&)";
    ZqSwitchAdapter *adapter = nullptr;
    // Kinds 1 and 2 choose by name prefix and ignore the network id; any other kind takes the
    // first aggregate adapter whose network id equals the usage's.
    if (usage->adapterKind == 1) {
        adapter = firstNamed("eth");
    } else if (usage->adapterKind == 2) {
        adapter = firstNamed("ml");
    } else {
        for (const auto &a : adapters().adapters())
            if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER) &&
                a->networkId() == usage->networkId) {
                adapter = a.get();
                break;
            }
    }
    // No adapter carries the usage here: its tasks get no row.
    if (!adapter) return true;
    const string local = Startd::theStartd ? Startd::theStartd->localMachineName() : string();
    UiList<Node>::cursor_t nc = nullptr;
    while (Node *node = step->nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task *task = node->tasks.next(tc)) {
            if (task->type == Task::MASTER) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance *ti = task->instances.next(ic)) {
                // The start order carries the step's other machines' instances too.
                if (ti->machine() && !local.empty() && !(ti->machine()->name() == local))
                    continue;
                // Each table gets an allocation of its own: 3 local instances and 2 tables make 6
                // requests and, if all are granted, 6 rows.
                for (ZqSwitchTable *t : tables) {
                    ZqNetworkReq req;
                    req.networkId = usage->networkId;
                    req.taskId = ti->taskId;
                    req.flag = usage->flag != 0 ? 1 : 0;
                    req.usageName = usage->name;
                    req.furtherValue = usage->furtherValue;
                    dprintfx(0x20000, "\n%s: The Network req info %s.\n", fn,
                             req.to_string().c_str());
                    ZqAdapterUsage got;
                    // The first refusal ends the work. Rows appended before it stay, so after
                    // false the tables may be partly filled.
                    if (!adapter->allocateResources(req, got)) return false;
                    ZqSwitchTable::Row row;
                    row.taskId = ti->taskId;
                    row.windowId = got.windowId;
                    row.adapterId = got.adapterId;
                    for (int i = 0; i < 5; ++i) row.alloc[i] = got.alloc[i];
                    row.usageName = got.name;
                    row.interfaceAddress = got.interfaceAddress();
                    row.windowHandle = got.windowHandle;
                    t->appendRow(row);
                }
            }
        }
    }
    return true;
}

void StartdNetworkManager::clearPreemptedResources() {
    for (const auto &a : adapters().adapters()) a->clearPreemptedResources();
}
