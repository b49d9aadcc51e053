// The network tables of a parallel step on this node: built at the local
// start, exchanged along the step's tree, merged, loaded on the adapters,
// saved in the status file and restored after a restart.
#include <algorithm>

#include "runtime/base/Log.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/model/Machine.h"
#include "runtime/model/Node.h"
#include "runtime/model/ZqNetworkUsage.h"
#include "runtime/model/ZqSwitchAdapter.h"
#include "runtime/model/ZqSwitchTable.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "startd/NetworkTableRecord.h"
#include "startd/Startd.h"
#include "startd/TreeMachines.h"
#include "startd/StartdNetworkManager.h"
#include "startd/StartdStep.h"
#include "startd/StepStart.h"
#include "startd/StepSwitchTableFunctor.h"
#include "startd/commands/NetworkTableCommands.h"

namespace {
using TreeMachines::localName;
using TreeMachines::sameMachine;
// Gives each node of a parallel step the full network tables and loads them on its adapters.
// buildLocalNetworks makes this node's part; a node alone in the tree loads it at once. Otherwise
// processLocalNetworkTables feeds it into the same merge as the tables from child nodes, complete
// parts go up to the parent, and siblings' parts go down. buildNetworkTables gathers the rows and
// loads a table when it covers the step's tasks. The local tables are also kept in the status
// file, for a restart, and are unloaded and freed at the end.
constexpr uint64_t kTables = 0x20000;
// Valid keys run from 0 to 1023, as they index the array of sequence numbers in
// buildLocalNetworks.
constexpr int kTableKeys = 1024;
constexpr const char *kBuildLabel = "void StartdStep::buildLocalNetworks()";


ZqMachineAdapters &machineAdapters() { return StartdNetworkManager::instance().adapters(); }

// The adapter a table's rows name among the switch adapters of its network.
bool carries(ZqSwitchAdapter *a, ZqSwitchTable *t) {
    // Both must hold: an adapter id alone could match an adapter on another network.
    return a->networkId() == t->networkId && t->holdsAdapter(a->adapterId());
}
}  // namespace

// Collects the task ids of the whole step, without its master task, in ascending order and each
// once. Ids 3, 1, 1, 2 come back as 1, 2, 3.
std::vector<int> StartdStep::rowTaskIds(Step &whole) {
    std::vector<int> ids;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node *node = whole.nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task *task = node->tasks.next(tc)) {
            if (task->type == Task::MASTER) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (TaskInstance *ti = task->instances.next(ic)) ids.push_back(ti->taskId);
        }
    }
    // unique removes only neighbours that are equal, so the sort has to come first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// An empty result means this node has no one to send to: it is the first node, or not in the list.
// Below the top level the parent is the one recorded for the step.
string StartdStep::tableParent() const {
    if (hierLevel_ > 0) return hierParent_;
    const int me = treeIndexOf(localName());
    // The nodes at the top of the tree send their tables to the first one.
    if (me > 0 && me < HierarchicalCommunique::kDefaultFanout) return hierNodes_[0];
    return string();
}

// The counterpart of tableParent. With a fanout of 3 and 9 nodes, node 0 has children 1 and 2 from
// the top level and 3 to 5 below it, node 1 has 6 to 8, and node 2 would start at 9 and has none.
// The order matters: position i here belongs to entry i of _children_network_tables.
std::vector<string> StartdStep::tableChildren() const {
    std::vector<string> children;
    const int me = treeIndexOf(localName());
    if (me < 0) return children;
    const long fanout = HierarchicalCommunique::kDefaultFanout;
    const long size = static_cast<long>(hierNodes_.size());
    if (me == 0)
        for (long j = 1; j < fanout && j < size; ++j) children.push_back(hierNodes_[j]);
    for (long c = fanout * (me + 1); c < fanout * (me + 2) && c < size; ++c)
        children.push_back(hierNodes_[c]);
    return children;
}

// Makes this node's part of the tables, loads it if the step runs here alone, saves it and asks
// for the job to start. A step without network usages skips straight to the start; a failure while
// building rejects the step.
void StartdStep::buildLocalNetworks() {
    std::vector<int> sequence(kTableKeys, 0);
    const int usages = networkUsages().count();
    dprintfx(kTables, "%s: The Network Usages received is %d.\n", kBuildLabel, usages);
    if (usages == 0) {
        dprintfx(kTables, "NTBL:%s: No Network Usages are specified .\n", kBuildLabel);
        StepStart::start_job_request(this);
        return;
    }
    // One empty list for each child, in the order of tableChildren, which is how the later code
    // pairs the two.
    _children_network_tables.clear();
    for (size_t i = 0; i < tableChildren().size(); ++i)
        _children_network_tables.push_back(std::make_unique<ZqSwitchTableList>());
    StartdNetworkManager &manager = StartdNetworkManager::instance();
    ZqMachineAdapters &adapters = manager.adapters();
    string failure;
    // Held for writing until all usages are built. Both outcomes pass the unlock below, so no
    // return may be added in between.
    adapters.writeLockMachineManagedSemaphore();
    // The tables of one usage for the network id it has now.
    auto buildUsage = [&](ZqNetworkUsage *u) {
        // The key is used as an index below, so 1024 or a negative key is turned away here, with
        // the text that goes into the rejection.
        if (u->key < 0 || u->key >= kTableKeys) {
            failure = string::format("The table key %d lies outside 0..%d.", u->key,
                                     kTableKeys - 1);
            return false;
        }
        std::vector<ZqSwitchTable *> fresh;
        for (int i = 0; i < u->instances; ++i) {
            auto *t = new ZqSwitchTable();
            // A reference of our own keeps the table alive through the insertion. It is dropped at
            // the end of the pass, so a table the list refused goes away and only accepted ones
            // remain in fresh.
            t->get_ref(kBuildLabel);
            t->jobKey = jobKey();
            t->instance = i;
            t->networkId = u->networkId;
            t->tableKey = u->key;
            // Counted per key over the whole step, not per usage: two usages with key 5 and two
            // instances each get 0, 1 and then 2, 3.
            t->tableSequence = sequence[static_cast<size_t>(u->key)]++;
            t->valid = 1;
            t->stepId = id();
            t->usageName = u->name;
            // Any nonzero flag is stored as 1, and inverseFlag is its opposite, so exactly one of
            // the two is 1.
            t->flag = u->flag != 0 ? 1 : 0;
            t->inverseFlag = u->flag == 0 ? 1 : 0;
            t->adapterKind = u->adapterKind;
            if (_local_network_tables.insertNetworkTable(t))
                fresh.push_back(t);
            else
                dprintfx(D::ALWAYS, "%s: Error while inserting ZqSwitchTable to local Tables.\n",
                         kBuildLabel);
            t->rel_ref(kBuildLabel);
        }
        return manager.buildLocalPartialNetworkTables(this, u, fresh);
    };
    bool built = true;
    UiList<ZqNetworkUsage>::cursor_t cursor = nullptr;
    // Once a usage has failed, built turns the next value into null and ends the loop; later
    // usages are not tried.
    while (ZqNetworkUsage *u = built ? networkUsages().next(cursor) : nullptr) {
        dprintfx(kTables, "NTBL:%s: The Network Usage is %s \n", kBuildLabel,
                 u->to_string().c_str());
        // A usage that names its network is built once. An id of 0 stands for every network and
        // goes through the aggregate adapters below.
        if (u->networkId != 0) {
            built = buildUsage(u);
            continue;
        }
        std::vector<ZqSwitchAdapter *> aggregates;
        for (const auto &a : adapters.adapters())
            if (a->isKindOf(ConfigType::AGGREGATE_ADAPTER)) aggregates.push_back(a.get());
        // Makes the order of the tables, and with it their sequence numbers, follow the network
        // ids and not the order in which the adapters are listed.
        std::stable_sort(aggregates.begin(), aggregates.end(),
                         [](auto *a, auto *b) { return a->networkId() < b->networkId(); });
        // The usage is built once per aggregate adapter's network and keeps
        // its own "every network" id afterwards.
        for (ZqSwitchAdapter *a : aggregates) {
            // buildUsage reads the network id from the usage, so it is changed for each round and
            // set back to 0 after the loop, also when a round fails.
            u->networkId = a->networkId();
            built = buildUsage(u);
            if (!built) break;
        }
        u->networkId = 0;
    }
    manager.clearPreemptedResources();
    adapters.unLockMachineManagedSemaphore();
    // Rejected only after the adapter lock has been released.
    if (!built) {
        StepStart::rejectJob(this, 27, failure);
        return;
    }
    // No parent and no children: there are no parts to wait for, so the local tables are already
    // complete. loadSwitchTable takes the adapter lock itself, which is why this comes after the
    // unlock.
    if (tableParent().empty() && _children_network_tables.empty())
        for (int i = 0; ZqSwitchTable *t = _local_network_tables.getSwitchTable(i); ++i)
            loadSwitchTable(t);
    // Saved before the start is requested, so that a daemon restarted while the job runs can take
    // the tables back.
    saveLocalNetworkTables();
    StepStart::start_job_request(this);
    dprintfx(kTables, "NTBL:%s: The local Network Tables are builted and Job is Started.\n",
             kBuildLabel);
}

// The caller has taken the adapter lock for reading, and it is released here on each path. Returns
// the adapter, or null if there was none or the load failed.
ZqSwitchAdapter *StartdStep::loadOn(ZqSwitchAdapter *a, ZqSwitchTable *t, const char *fn) {
    // Without an adapter nothing is marked as loaded and the step is not rejected here.
    if (!a) {
        machineAdapters().unLockMachineManagedSemaphore();
        return nullptr;
    }
    LoadSWT load(string(fn) + ": Load Switch Table");
    dprintfx(kTables, "%s %s invoking %s on adapter %s.\n", fn, id().c_str(),
             load.name().c_str(), a->name().c_str());
    load(a, this, t);
    machineAdapters().unLockMachineManagedSemaphore();
    // Set before the result is looked at, so buildNetworkTables does not try a failed table again.
    // The second mark is for the local table, which can be a different object from the merged one
    // in t.
    t->isLoaded(true);
    _local_network_tables.markLoaded(t);
    if (load.result != 0) {
        dprintfx(D::ALWAYS, "Load switch table failed for step %s, reason %s.\n", id().c_str(),
                 load.error.c_str());
        StepStart::rejectJob(this, 10, load.error);
        return nullptr;
    }
    // The rows are copied and sorted for the log only; the table keeps its own order.
    if (logWants(kTables)) {
        std::vector<ZqSwitchTable::Row> rows = t->rows();
        std::sort(rows.begin(), rows.end(),
                  [](const auto &x, const auto &y) { return x.taskId < y.taskId; });
        string text, tableId;
        for (const ZqSwitchTable::Row &r : rows)
            text.appendf("%stask %d window %d adapter %d", text.empty() ? "" : ", ", r.taskId,
                         r.windowId, r.adapterId);
        dprintfx(kTables, "NTBL: The Network Table %s of step %s is loaded on adapter %s: %s.\n",
                 t->id(tableId).c_str(), id().c_str(), a->name().c_str(), text.c_str());
    }
    return a;
}

// The kind of adapter is taken from the local table that matches t. Without a match this node has
// no part in the table, and null is returned. Kinds 1 and 2 have their own adapters; for others
// the switch adapters are searched.
ZqSwitchAdapter *StartdStep::loadSwitchTable(ZqSwitchTable *t) {
    static const char *const fn = "ZqSwitchAdapter* StartdStep::loadSwitchTable(ZqSwitchTable*)";
    ZqSwitchTable *local = _local_network_tables.getMatchedTable(t);
    if (!local) return nullptr;
    if (local->adapterKind == 1) return loadEnSwitchTable(t);
    if (local->adapterKind == 2) return loadMLSwitchTable(t);
    ZqMachineAdapters &adapters = machineAdapters();
    // Taken before the search and released in loadOn, so the chosen adapter is still covered by
    // the lock while the table is loaded.
    adapters.readLockMachineManagedSemaphore();
    ZqSwitchAdapter *chosen = nullptr;
    for (ZqSwitchAdapter *a : adapters.getSwitchAdapters())
        if (carries(a, t)) {
            chosen = a;
            break;
        }
    return loadOn(chosen, t, fn);
}

ZqSwitchAdapter *StartdStep::loadEnSwitchTable(ZqSwitchTable *t) {
    // The lock is taken before the adapter is looked up by name, and loadOn gives it back.
    machineAdapters().readLockMachineManagedSemaphore();
    return loadOn(StartdNetworkManager::instance().firstNamed("eth"), t,
                  "ZqSwitchAdapter* StartdStep::loadEnSwitchTable(ZqSwitchTable*)");
}

ZqSwitchAdapter *StartdStep::loadMLSwitchTable(ZqSwitchTable *t) {
    machineAdapters().readLockMachineManagedSemaphore();
    return loadOn(StartdNetworkManager::instance().firstNamed("ml"), t,
                  "ZqSwitchAdapter* StartdStep::loadMLSwitchTable(ZqSwitchTable*)");
}

// Applies f to each local table on the adapters that belong to it. A result of 0 from f ends the
// whole walk, and that adapter is returned; null means the walk went through to the end.
ZqSwitchAdapter *StartdStep::traverseSwitchTables(StepSwitchTableFunctor &f) {
    static const char *const fn =
        "ZqSwitchAdapter* StartdStep::traverseSwitchTables(StepSwitchTableFunctor&)";
    ZqMachineAdapters &adapters = machineAdapters();
    for (int i = 0; ZqSwitchTable *t = _local_network_tables.getSwitchTable(i); ++i) {
        std::vector<ZqSwitchAdapter *> carriers;
        const bool switched = t->adapterKind != 1 && t->adapterKind != 2;
        if (switched) {
            // Held while f runs on the adapters of this table, so f must not take this lock
            // itself. It is released between tables.
            adapters.writeLockMachineManagedSemaphore();
            for (ZqSwitchAdapter *a : adapters.getSwitchAdapters())
                if (carries(a, t)) carriers.push_back(a);
        } else {
            // Tables of kinds 1 and 2 go by adapter name instead of network and id; switch
            // adapters are left out even if their name fits.
            const char *prefix = t->adapterKind == 1 ? "eth" : "ml";
            for (const auto &a : adapters.adapters())
                if (!a->isKindOf(ConfigType::SWITCH_ADAPTER) && a->name().startsWith(prefix))
                    carriers.push_back(a.get());
        }
        // Remembered instead of returned at once, so that the lock is released before leaving.
        ZqSwitchAdapter *stopped = nullptr;
        for (ZqSwitchAdapter *a : carriers) {
            dprintfx(kTables, "%s %s invoking %s on adapter %s.\n", fn, id().c_str(),
                     f.name().c_str(), a->name().c_str());
            if (f(a, this, t) == 0) {
                stopped = a;
                break;
            }
        }
        if (switched) adapters.unLockMachineManagedSemaphore();
        if (stopped) return stopped;
    }
    return nullptr;
}

// Looks the type up once and keeps it; -1 means not known yet. If no adapter carries a table it
// stays -1, and the next call searches again.
int StartdStep::adapterType() {
    static const char *const fn = "int StartdStep::adapterType()";
    if (_adapter_type != -1) return _adapter_type;
    dprintfx(kTables, "%s: Determining _adapter_type.\n", fn);
    ZqMachineAdapters &adapters = machineAdapters();
    adapters.readLockMachineManagedSemaphore();
    for (int i = 0; ZqSwitchTable *t = _local_network_tables.getSwitchTable(i); ++i)
        for (ZqSwitchAdapter *a : adapters.getSwitchAdapters())
            if (carries(a, t)) {
                // The loops go on after a match, so with several carriers the last one decides
                // both the type and _switch_adapter.
                _adapter_type = a->adapterType(a->adapterId());
                _switch_adapter = a;
            }
    adapters.unLockMachineManagedSemaphore();
    dprintfx(kTables, "%s: Returning _adapter_type = %d.\n", fn, _adapter_type);
    return _adapter_type;
}

void StartdStep::displaySwitchTables() { _local_network_tables.displaySwitchTables(); }

bool StartdStep::areNetworkTablesLoaded() { return _local_network_tables.areAllTablesLoaded(); }

// Writes two records, the number of entries and the encoded bytes; the restore needs both. Returns
// false if there are no tables, no status file, or either write has an I/O error.
bool StartdStep::saveLocalNetworkTables() {
    static const char *const fn = "Boolean StartdStep::saveLocalNetworkTables()";
    std::vector<ZqSwitchTable *> tables;
    for (int i = 0; ZqSwitchTable *t = _local_network_tables.getSwitchTable(i); ++i)
        tables.push_back(t);
    // A step that got this far has network usages, so having no table at all is a failure and
    // rejects it.
    if (tables.empty()) {
        StepStart::rejectJob(this, 27);
        return false;
    }
    const std::vector<char> record = NetworkTableRecord::encode(tables);
    // Each entry has a fixed size, so the count follows from the length: a record of three times
    // kEntry bytes has 3 entries.
    const int entries = static_cast<int>(record.size() / NetworkTableRecord::kEntry);
    // Taken only now, after the rejection above and the encoding, so it covers just the use of the
    // status file.
    Hold stepLock(*this, Lock::Step, fn);
    if (!statusFile_) {
        dprintfx(D::ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n",
                 fn);
        return false;
    }
    bool saved = true;
    if (statusFile_->saveInt(REC_NETWORK_TABLE_ENTRIES, entries) == StatusFile::IO_ERROR) {
        dprintfx(D::ALWAYS,
                 "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n",
                 fn, id().c_str());
        // The bytes are still tried after a failed count; saved remembers the failure.
        saved = false;
    }
    if (statusFile_->saveBytes(REC_NETWORK_TABLES, record.data(), record.size()) ==
        StatusFile::IO_ERROR) {
        dprintfx(D::ALWAYS,
                 "%s: Failed to write Local Network Tables to Status file for step (%s).\n", fn,
                 id().c_str());
        saved = false;
    }
    return saved;
}

// Takes the tables back all together or not at all. A status file without these records is normal
// for a step that had none, so it returns without a message.
void StartdStep::restoreLocalNetworkTables() {
    static const char *const fn = "void StartdStep::restoreLocalNetworkTables()";
    if (!statusFile_) {
        dprintfx(D::ALWAYS, "%s: No valid status file exist.\n", fn);
        return;
    }
    int entries = 0;
    if (statusFile_->restoreInt(REC_NETWORK_TABLE_ENTRIES, entries) != StatusFile::OK) return;
    dprintfx(kTables, "The network tables buffer size %d.\n", entries);
    std::vector<char> bytes;
    if (statusFile_->restoreBytes(REC_NETWORK_TABLES, bytes) != StatusFile::OK) return;
    std::vector<ZqSwitchTable *> tables;
    bool fits = NetworkTableRecord::decode(bytes.data(), bytes.size(), entries, tables);
    // Only this step's tables on this machine's adapters are taken back.
    ZqMachineAdapters &adapters = machineAdapters();
    for (ZqSwitchTable *t : tables) {
        // One table with another job key, or one row naming an adapter this machine lacks, makes
        // fits false for the whole record.
        fits = fits && t->jobKey == jobKey();
        for (const ZqSwitchTable::Row &r : t->rows())
            fits = fits && std::any_of(adapters.adapters().begin(), adapters.adapters().end(),
                                       [&](const auto &a) { return a->adapterId() == r.adapterId; });
    }
    if (!fits)
        dprintfx(D::ALWAYS,
                 "%s: The network tables record of step %s is damaged or not this step's on "
                 "this machine; no table is restored.\n",
                 fn, id().c_str());
    // Runs also when nothing is restored, because decoded tables have to be released either way.
    // Accepted ones are entered in the list before this reference goes.
    for (ZqSwitchTable *t : tables) {
        if (fits) {
            t->stepId = id();
            _local_network_tables.insertNetworkTable(t);
        }
        t->rel_ref(fn);
    }
    if (!fits) return;
    dprintfx(kTables, "The network tables size %d.\n", _local_network_tables.size());
    ConsumeSWT consume(string(fn) + ": Consume Switch Table");
    // Must follow the insertions, since the walk goes over the local tables.
    traverseSwitchTables(consume);
}

// Queues the table for the host and does not wait. For a host that is not a known machine the
// table is dropped with a log line, and the caller is not told.
void StartdStep::sendNetworkTable(const string &host, ZqSwitchTable *t) {
    static const char *const fn = "void StartdStep::sendNetworkTable(string&, ZqSwitchTable*)";
    string tableId;
    t->id(tableId);
    if (!Machine::get_machine(host)) {
        dprintfx(D::ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", fn,
                 id().c_str(), tableId.c_str(), host.c_str());
        return;
    }
    dprintfx(kTables, "%s : %s : The Network Table %s  is sent to host (%s).\n", fn, id().c_str(),
             tableId.c_str(), host.c_str());
    NetworkTableRoutes::queue(host, t);
}

void StartdStep::processLocalNetworkTables() {
    static const char *const fn = "void StartdStep::processLocalNetworkTables()";
    // A step alone loaded its tables when they were built.
    if (_local_network_tables.size() == 0 ||
        (tableParent().empty() && _children_network_tables.empty()))
        return;
    dprintfx(kTables, "NTBL:%s : The local Network tables would be processed.\n", fn);
    const string self = localName();
    // This node's own tables enter the merge as if a child had sent them, which is why it counts
    // as one contributor there.
    for (int i = 0; ZqSwitchTable *t = _local_network_tables.getSwitchTable(i); ++i)
        receivedNetworkTableFromChild(self, t);
}

// Passes the table on to the other children and merges it into this node's partial table. With
// children A and B, the node's own table is saved for both. A's table makes A's saved ones go out
// and is itself saved for B. B's table then goes directly to A, whose list counts as sent, and
// releases what was saved for B.
void StartdStep::receivedNetworkTableFromChild(const string &from, ZqSwitchTable *t) {
    static const char *const fn =
        "void StartdStep::receivedNetworkTableFromChild(string&, ZqSwitchTable*)";
    const std::vector<string> children = tableChildren();
    for (size_t i = 0; i < children.size(); ++i) {
        const string &child = children[i];
        ZqSwitchTableList *list =
            i < _children_network_tables.size() ? _children_network_tables[i].get() : nullptr;
        if (!list) {
            dprintfx(D::ALWAYS, "NTBL:%s: Partial Network table received from %s can not processed.\n",
                     fn, from.c_str());
            continue;
        }
        // The mark is read and the table saved under one hold of the lock, so a table is either in
        // the list when it goes out or sent directly afterwards; none is missed in between.
        list->writeLock();
        const bool sent = list->_tables_sent == 1;
        if (!sameMachine(child, from)) {
            if (!sent) {
                dprintfx(kTables, "NTBL:%s: Partial Network table is saved for %s .\n", fn,
                         child.c_str());
                list->saveNetworkTable(t);
            }
        } else if (!sent) {
            // The first table from a child shows that it is ready to receive, so what was saved
            // for it goes out now. Its own table is not sent back to it.
            list->sendAllTables(child);
        }
        list->unlock();
        // Sent after the unlock, so the list is not held during the sending.
        if (sent && !sameMachine(child, from)) {
            dprintfx(kTables, "NTBL:%s: Partial Network table is send from %s to %s.\n", fn,
                     from.c_str(), child.c_str());
            sendNetworkTable(child, t);
        }
    }
    ZqSwitchTable *merged = _partial_network_tables.addNetworkTable(t, from);
    string tableId;
    merged->id(tableId);
    // The children and this node itself: with two children, three parts make the table complete.
    const int contributors = static_cast<int>(children.size()) + 1;
    dprintfx(kTables,
             "%s : %s : Partial Network table %s is built by %d children and Total Children are  "
             "%d.\n",
             fn, id().c_str(), tableId.c_str(), merged->reportedChildren(), contributors);
    if (merged->reportedChildren() == contributors) {
        const string parent = tableParent();
        if (!parent.empty()) {
            // On a partial table this mark means sent to the parent, not loaded on an adapter; it
            // stops a second sending.
            if (merged->isLoaded()) {
                dprintfx(kTables,
                         "NTBL:%s: The complete Partial Network table is ALREADY sent to parent "
                         "(%s).\n",
                         fn, parent.c_str());
            } else {
                dprintfx(kTables,
                         "NTBL:%s: The complete Partial Network table is being sent to parent "
                         "(%s).\n",
                         fn, parent.c_str());
                sendNetworkTable(parent, merged);
                merged->isLoaded(true);
            }
        }
        dprintfx(kTables, "NTBL:%s:The complete Partial Network table is added to final Network "
                 "Table.\n", fn);
        // Also reached at the top of the tree, where there is no parent to send to.
        buildNetworkTables(merged);
    }
    // The label has to be the one under which addNetworkTable took the reference, not this
    // function's name.
    merged->rel_ref("ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, string&)");
}

// Unlike receivedNetworkTableFromChild, it leaves no child out as the sender and does not release
// saved tables. For a child whose list has not gone out yet the table is saved; that child gets it
// with the rest.
void StartdStep::sendNetworkTableToChildren(ZqSwitchTable *t) {
    static const char *const fn = "void StartdStep::sendNetworkTableToChildren(ZqSwitchTable*)";
    const std::vector<string> children = tableChildren();
    for (size_t i = 0; i < children.size(); ++i) {
        const string &child = children[i];
        ZqSwitchTableList *list =
            i < _children_network_tables.size() ? _children_network_tables[i].get() : nullptr;
        if (!list) {
            dprintfx(D::ALWAYS, "NTBL:%s: Partial Network table can not be sent to %s.\n", fn,
                     child.c_str());
            continue;
        }
        list->writeLock();
        const bool sent = list->_tables_sent == 1;
        if (!sent) {
            dprintfx(kTables, "NTBL:%s: Partial Network table is saved for %s .\n", fn,
                     child.c_str());
            list->saveNetworkTable(t);
        }
        list->unlock();
        if (sent) {
            dprintfx(kTables, "NTBL:%s: Network Table would be sent to child %s.\n", fn,
                     child.c_str());
            sendNetworkTable(child, t);
        }
    }
}

// Adds the rows to the final table and loads it once the rows cover the step's tasks. With 4
// tasks, a part with 2 leaves it waiting and another with the other 2 brings it to 4.
void StartdStep::buildNetworkTables(ZqSwitchTable *t) {
    static const char *const fn = "void StartdStep::buildNetworkTables(ZqSwitchTable*)";
    const int total = static_cast<int>(networkTaskIds_.size());
    ZqSwitchTable *merged = _final_network_tables.addNetworkTable(t, total);
    string tableId;
    merged->id(tableId);
    dprintfx(kTables, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n",
             fn, id().c_str(), tableId.c_str(), merged->tasksUpdated(), total);
    merged->displaySwitchTable();
    // A total of 0 means the task ids are not known, so nothing is loaded. loadOn sets the loaded
    // mark on this table, so a part arriving again does not load it twice.
    if (total > 0 && merged->tasksUpdated() == total && !merged->isLoaded()) loadSwitchTable(merged);
    merged->rel_ref("ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, int)");
}

// Two full walks, not one: the tables are unloaded from their adapters first, and only then freed.
// A step without local tables has nothing to give back.
void StartdStep::releaseNetworkTables() {
    static const char *const fn = "void StartdStep::releaseNetworkTables()";
    if (_local_network_tables.size() == 0) return;
    UnloadSWT unload(string(fn) + ": Unload Switch Table");
    traverseSwitchTables(unload);
    FreeSWT release(string(fn) + ": Free Switch Table");
    traverseSwitchTables(release);
}
