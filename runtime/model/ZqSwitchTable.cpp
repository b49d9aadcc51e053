/*
 * Collects the rows of a switch table, which say what window each task uses, and carries them
 * between processes. Parts from several senders are merged under the table's lock, and two
 * indexes, task to window and window to task, let the merge find repeats and conflicts without a
 * scan. Rows enter and leave together with both indexes, and readers get copies, so they can work
 * on them without the lock. The header fields are not covered by that lock in the methods here.
 */
#include "runtime/model/ZqSwitchTable.h"

#include "runtime/base/Log.h"
#include "runtime/stream/ZqStream.h"

namespace {
constexpr uint64_t kTables = 0x20000;
}  // namespace

void registerSwitchTableTypes() {
    ContextFactory::add_default_allocator(ZQ_TYPE_SWITCH_TABLE,
                                          []() -> Context * { return new ZqSwitchTable; });
    register_type_name(ZQ_TYPE_SWITCH_TABLE, "ZqSwitchTable");
}

string &ZqSwitchTable::id(string &out) const {
    out = string::format("(%d,%d)", tableKey, tableSequence);
    return out;
}

// Step ids decide only when both tables have one; otherwise the job keys do. The instance and the
// rows play no part.
bool ZqSwitchTable::matches(const ZqSwitchTable &o) const {
    // A table read back from a status file has no step id: the job key
    // names the step then.
    const bool sameStep = stepId.empty() || o.stepId.empty() ? jobKey == o.jobKey
                                                             : stepId == o.stepId;
    return sameStep && networkId == o.networkId && tableKey == o.tableKey &&
           tableSequence == o.tableSequence;
}

// Leaves rows, contributors and the loaded and sent marks of this table as they are.
void ZqSwitchTable::copyHeader(const ZqSwitchTable &t) {
    networkId = t.networkId;
    tableKey = t.tableKey;
    tableSequence = t.tableSequence;
    valid = t.valid;
    stepId = t.stepId;
    jobKey = t.jobKey;
    usageName = t.usageName;
    instance = t.instance;
    flag = t.flag;
    inverseFlag = t.inverseFlag;
    adapterKind = t.adapterKind;
}

bool ZqSwitchTable::isLoaded() {
    SemaphoreReadGuard guard(lock_);
    return loaded_ != 0;
}

void ZqSwitchTable::isLoaded(bool on) {
    SemaphoreWriteGuard guard(lock_);
    loaded_ = on ? 1 : 0;
}

bool ZqSwitchTable::isSent() {
    SemaphoreReadGuard guard(lock_);
    return sent_ != 0;
}

void ZqSwitchTable::isSent(bool on) {
    SemaphoreWriteGuard guard(lock_);
    sent_ = on ? 1 : 0;
}

int ZqSwitchTable::reportedChildren() {
    SemaphoreReadGuard guard(lock_);
    return reportedChildren_;
}

int ZqSwitchTable::tasksUpdated() {
    SemaphoreReadGuard guard(lock_);
    return tasksUpdated_;
}

void ZqSwitchTable::initTable(int total) {
    SemaphoreWriteGuard guard(lock_);
    total_ = total;
    tasksUpdated_ = 0;
    clearRows();
    // A total outside 0 to kMaxRows reserves nothing, so a bad number cannot ask for huge memory;
    // rows can still be added.
    rows_.reserve(total > 0 && total <= kMaxRows ? static_cast<size_t>(total) : 0);
}

namespace {
// Packs adapter and window into one key: adapter 2, window 3 gives 0x200000003. The casts to 32
// bits keep a negative window from spreading its sign into the adapter's half.
uint64_t windowOf(const ZqSwitchTable::Row &r) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(r.adapterId)) << 32) |
           static_cast<uint32_t>(r.windowId);
}
}  // namespace

// The caller holds the write lock. If a task or window is already indexed, the row is still stored
// but emplace keeps the first index entry.
void ZqSwitchTable::keep(const Row &r) {
    rows_.push_back(r);
    taskWindow_.emplace(r.taskId, windowOf(r));
    windowTask_.emplace(windowOf(r), r.taskId);
}

void ZqSwitchTable::clearRows() {
    rows_.clear();
    taskWindow_.clear();
    windowTask_.clear();
}

// Returns the number of rows refused for a conflict; the others are merged all the same.
int ZqSwitchTable::mergeRows(ZqSwitchTable &t) {
    // Copied first: t may be this table's own twin under another lock.
    const std::vector<Row> incoming = t.rows();
    SemaphoreWriteGuard guard(lock_);
    int refused = 0;
    for (const Row &r : incoming) {
        const uint64_t window = windowOf(r);
        auto task = taskWindow_.find(r.taskId);
        // With task 0 on window 5, the same pair again is a harmless repeat, while task 0 on
        // window 6 or task 1 on window 5 of that adapter is refused.
        const bool known = task != taskWindow_.end() && task->second == window;
        if (!known && (task != taskWindow_.end() || windowTask_.count(window) != 0)) {
            dprintfx(D::ALWAYS,
                     "Switch table (%d,%d) of step %s: task %d on window %d of adapter %d is "
                     "refused, it meets another task's window.\n",
                     tableKey, tableSequence, stepId.c_str(), r.taskId, r.windowId,
                     r.adapterId);
            ++refused;
            continue;
        }
        // A row beyond the limit is passed over without being counted as refused.
        if (known || static_cast<int>(rows_.size()) >= kMaxRows) continue;
        keep(r);
    }
    tasksUpdated_ = static_cast<int>(rows_.size());
    return refused;
}

int ZqSwitchTable::add(ZqSwitchTable &t) { return mergeRows(t); }

// The rows are merged each time, but a sender is counted as reported only once, so a repeated
// report does not raise the number. The merge comes before the guard because it takes the same
// lock itself.
int ZqSwitchTable::add(ZqSwitchTable &t, const string &from) {
    const int refused = mergeRows(t);
    SemaphoreWriteGuard guard(lock_);
    for (const string &c : contributors_)
        if (c == from) return refused;
    contributors_.push_back(from);
    ++reportedChildren_;
    return refused;
}

std::vector<ZqSwitchTable::Row> ZqSwitchTable::rows() {
    SemaphoreReadGuard guard(lock_);
    return rows_;
}

// Adds without the conflict check and the row limit of a merge, and leaves the updated-task count
// alone.
void ZqSwitchTable::appendRow(const Row &row) {
    SemaphoreWriteGuard guard(lock_);
    keep(row);
}

int ZqSwitchTable::rowCount() {
    SemaphoreReadGuard guard(lock_);
    return static_cast<int>(rows_.size());
}

bool ZqSwitchTable::holdsAdapter(int adapterId) {
    SemaphoreReadGuard guard(lock_);
    for (const Row &r : rows_)
        if (r.adapterId == adapterId) return true;
    return false;
}

void ZqSwitchTable::displaySwitchTable() {
    // Asked before locking, so an unwanted trace costs no wait for the table.
    if (!logWants(kTables)) return;
    SemaphoreReadGuard guard(lock_);
    dprintfx(kTables,
             "Switch table (%d,%d) of step %s: job key %d, instance %d, network id %llu, usage "
             "%s, adapter kind %d, %zu rows, loaded %d.\n",
             tableKey, tableSequence, stepId.c_str(), jobKey, instance,
             static_cast<unsigned long long>(networkId), usageName.c_str(), adapterKind,
             rows_.size(), loaded_);
    for (const Row &r : rows_)
        dprintfx(kTables, "    task %d window %d adapter %d address %s\n", r.taskId, r.windowId,
                 r.adapterId, r.interfaceAddress.c_str());
}

int ZqSwitchTable::routeFastPath(ZqStream &s) {
    int64_t network = static_cast<int64_t>(networkId);
    if (!s.route(jobKey) || !s.route(instance) || !s.route(network) || !s.route(tableKey) ||
        !s.route(tableSequence) || !s.route(valid) || !s.route(stepId) || !s.route(usageName) ||
        !s.route(adapterKind) || !s.route(flag) || !s.route(inverseFlag))
        return 0;
    networkId = static_cast<uint64_t>(network);
    // Held through the whole loop, so that on encoding the count sent matches the rows that
    // follow.
    SemaphoreWriteGuard guard(lock_);
    int count = static_cast<int>(rows_.size());
    if (!s.route(count)) return 0;
    if (s.decoding()) {
        // Refused before the old rows are cleared, so a bad count leaves them in place. A failure
        // further on leaves the rows read so far.
        if (count < 0 || count > kMaxRows) return 0;
        clearRows();
    }
    for (int i = 0; i < count; ++i) {
        // Rows are kept as they arrive, never ahead of the bytes.
        Row read;
        Row &r = s.decoding() ? read : rows_[static_cast<size_t>(i)];
        if (!s.route(r.taskId) || !s.route(r.windowId) || !s.route(r.adapterId)) return 0;
        for (int &v : r.alloc)
            if (!s.route(v)) return 0;
        if (!s.route(r.usageName) || !s.route(r.interfaceAddress) || !s.route(r.windowHandle))
            return 0;
        // Stored through keep, so the indexes are rebuilt along with the rows.
        if (s.decoding()) keep(read);
    }
    return 1;
}
