/*
 * Keeps network tables in a vector and merges an incoming table into the one it matches, or
 * appends it when there is none. insertNetworkTable stores the caller's own object, while
 * addNetworkTable and saveNetworkTable append a new table through allocateTable and fill it with
 * add. The list holds one reference per entry under kLabel, which clearNetworkTableList drops,
 * also on destruction. matched, allocateTable, saveNetworkTable and sendAllTables take no lock and
 * rely on their caller for it.
 */
#include "startd/ZqSwitchTableList.h"

#include "runtime/base/Log.h"
#include "runtime/model/Machine.h"
#include "runtime/model/ZqSwitchTable.h"
#include "startd/commands/NetworkTableCommands.h"

namespace {
constexpr uint64_t kTables = 0x20000;
constexpr const char *kLabel = "ZqSwitchTableList";
}  // namespace

ZqSwitchTableList::~ZqSwitchTableList() { clearNetworkTableList(); }

int ZqSwitchTableList::size() {
    SemaphoreReadGuard guard(lock_);
    return static_cast<int>(_network_tables.size());
}

// An index out of range gives null. The pointer comes without a reference for the caller, unlike
// the one from addNetworkTable.
ZqSwitchTable *ZqSwitchTableList::getSwitchTable(int i) {
    SemaphoreReadGuard guard(lock_);
    if (i < 0 || i >= static_cast<int>(_network_tables.size())) return nullptr;
    return _network_tables[static_cast<size_t>(i)];
}

// Searches in insertion order and returns the first match. The caller holds lock_ and passes a
// table that is not null.
ZqSwitchTable *ZqSwitchTableList::matched(ZqSwitchTable *t) {
    for (ZqSwitchTable *held : _network_tables)
        if (held->matches(*t)) return held;
    return nullptr;
}

ZqSwitchTable *ZqSwitchTableList::getMatchedTable(ZqSwitchTable *t) {
    if (!t) return nullptr;
    SemaphoreReadGuard guard(lock_);
    return matched(t);
}

// Search and append happen under one write lock, so two threads cannot both insert a table that
// matches the other's. A rejected table gets no reference from the list.
int ZqSwitchTableList::insertNetworkTable(ZqSwitchTable *t) {
    static const char *const fn = "int ZqSwitchTableList::insertNetworkTable(ZqSwitchTable*)";
    if (!t) return 0;
    SemaphoreWriteGuard guard(lock_);
    dprintfx(kTables, "%s: The _network_tables_size ()  %d.\n", fn,
             static_cast<int>(_network_tables.size()));
    t->displaySwitchTable();
    if (matched(t)) {
        dprintfx(kTables, "%s: The above Table is matched with existing Table.\n", fn);
        return 0;
    }
    t->get_ref(kLabel);
    _network_tables.push_back(t);
    dprintfx(kTables, "%s: The  above new Table is inserted .\n", fn);
    return 1;
}

// Copies the header only; the callers here follow up with add to bring in the contents. t must not
// be null.
ZqSwitchTable *ZqSwitchTableList::allocateTable(ZqSwitchTable *t) {
    auto *copy = new ZqSwitchTable();
    copy->get_ref(kLabel);
    _network_tables.push_back(copy);
    copy->copyHeader(*t);
    return copy;
}

ZqSwitchTable *ZqSwitchTableList::addNetworkTable(ZqSwitchTable *t, int total) {
    static const char *const fn = "ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, int)";
    if (!t) return nullptr;
    ZqSwitchTable *merged;
    {
        SemaphoreWriteGuard guard(lock_);
        merged = matched(t);
        if (!merged) {
            merged = allocateTable(t);
            // Only a new table is sized. If the first call brings a total of 4 and a matching
            // table later comes with 8, the second total is not used.
            merged->initTable(total);
        }
        merged->add(*t);
        // Taken before the lock is released; otherwise clearNetworkTableList could drop the list's
        // reference before the caller has its own.
        merged->get_ref(fn);
    }
    t->displaySwitchTable();
    dprintfx(kTables, "%s: The  above Table is added to existing Table .\n", fn);
    return merged;
}

ZqSwitchTable *ZqSwitchTableList::addNetworkTable(ZqSwitchTable *t, const string &from) {
    static const char *const fn =
        "ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, string&)";
    if (!t) return nullptr;
    ZqSwitchTable *merged;
    {
        SemaphoreWriteGuard guard(lock_);
        merged = matched(t);
        // No initTable here, unlike the overload that gets a total.
        if (!merged) merged = allocateTable(t);
        merged->add(*t, from);
        merged->get_ref(fn);
    }
    t->displaySwitchTable();
    dprintfx(kTables, "%s: The  above Table is added to existing Table .\n", fn);
    return merged;
}

// Saving a table that matches one already kept merges the two, so sendAllTables later queues one
// entry for both.
void ZqSwitchTableList::saveNetworkTable(ZqSwitchTable *t) {
    if (!t) return;
    ZqSwitchTable *kept = matched(t);
    if (!kept) kept = allocateTable(t);
    kept->add(*t, string());
    dprintfx(kTables, "%s: The Network Table is saved.\n",
             "void ZqSwitchTableList::saveNetworkTable(ZqSwitchTable*)");
}

void ZqSwitchTableList::markLoaded(ZqSwitchTable *t) {
    if (!t) return;
    SemaphoreReadGuard guard(lock_);
    if (ZqSwitchTable *m = matched(t)) m->isLoaded(true);
}

// An empty list gives true, so a caller that needs at least one loaded table has to check size()
// too.
bool ZqSwitchTableList::areAllTablesLoaded() {
    SemaphoreReadGuard guard(lock_);
    for (ZqSwitchTable *t : _network_tables)
        if (!t->isLoaded()) return false;
    return true;
}

// An unknown host ends the call before anything is queued and leaves _tables_sent as it was.
void ZqSwitchTableList::sendAllTables(const string &host) {
    static const char *const fn = "void ZqSwitchTableList::sendAllTables(string&)";
    if (!Machine::get_machine(host)) {
        dprintfx(D::ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn,
                 host.c_str());
        return;
    }
    for (ZqSwitchTable *t : _network_tables) {
        dprintfx(kTables, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.c_str());
        NetworkTableRoutes::queue(host, t);
    }
    // Says that the tables were queued, not that they arrived. It is set for an empty list as
    // well.
    _tables_sent = 1;
}

void ZqSwitchTableList::verifyTablesSent(const string &host) {
    static const char *const fn = "void ZqSwitchTableList::verifyTablesSent(string&)";
    if (!Machine::get_machine(host)) {
        dprintfx(D::ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn,
                 host.c_str());
        return;
    }
    SemaphoreWriteGuard guard(lock_);
    for (ZqSwitchTable *t : _network_tables) {
        // Of three tables, one loaded and sent, one loaded only and one not loaded, just the
        // second is queued. The sent mark makes the next call pass over it.
        if (!t->isLoaded() || t->isSent()) continue;
        t->isSent(true);
        dprintfx(kTables, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.c_str());
        NetworkTableRoutes::queue(host, t);
    }
}

// A table for which a caller still holds its own reference outlives its removal from the list.
void ZqSwitchTableList::clearNetworkTableList() {
    SemaphoreWriteGuard guard(lock_);
    for (ZqSwitchTable *t : _network_tables) t->rel_ref(kLabel);
    _network_tables.clear();
}

void ZqSwitchTableList::displaySwitchTables() {
    SemaphoreReadGuard guard(lock_);
    for (ZqSwitchTable *t : _network_tables) t->displaySwitchTable();
}
