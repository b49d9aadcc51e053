/*
 * Hands out the windows of each configured adapter to tasks and records a step's complete table in
 * a file. A window goes from free to in use when allocated, may be set aside by a preemption, and
 * becomes free again when its table is freed or the preempted ones are cleared. Loading expects
 * the windows to be taken already and changes none of their states; unloading only removes the
 * file. Table rows are copied before the window lock is taken, so the table's lock and this one
 * are never held together here.
 */
#include "runtime/model/ZqSwitchAdapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/config/ConfigTypes.h"
#include "runtime/config/Keyword.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/ZqSwitchTable.h"

string ZqNetworkReq::to_string() const {
    return string::format("mcm_id=%d network_id=%llu task_id=%d flag=%d usage=%s value=%d", mcmId,
                          static_cast<unsigned long long>(networkId), taskId, flag,
                          usageName.c_str(), furtherValue);
}

// A negative window count is raised to 0 before the cast, which would otherwise turn it into a
// huge size. The window list keeps this length from then on.
ZqSwitchAdapter::ZqSwitchAdapter(const ZqAdapter &stanza, const string &recordDir)
    : stanzaName_(stanza.name()),
      name_(stanza.adapterName()),
      type_(stanza.sub_type()),
      networkId_(static_cast<uint64_t>(stanza.networkId())),
      adapterId_(static_cast<int>(stanza.intValue(Kw::SWITCH_NODE_NUMBER))),
      address_(stanza.interfaceAddress()),
      recordDir_(recordDir),
      windows_(static_cast<size_t>(std::max<int64_t>(0, stanza.intValue(Kw::ADAPTER_WINDOWS))),
               FREE),
      memberNames_(stanza.memberAdapters()) {}

// Every adapter is of the general type, and three concrete types also count as switch adapters;
// any other question needs an exact match.
bool ZqSwitchAdapter::isKindOf(int type) const {
    if (type == type_ || type == ConfigType::ADAPTER) return true;
    return type == ConfigType::SWITCH_ADAPTER &&
           (type_ == ConfigType::SWITCH_INTERFACE_ADAPTER ||
            type_ == ConfigType::IB_SWITCH_ADAPTER || type_ == ConfigType::IB_HCA_ADAPTER);
}

int ZqSwitchAdapter::allocateResources(const ZqNetworkReq &req, ZqAdapterUsage &usage) {
    // Members are tried in order, each under its own lock, and the first free window wins. An
    // aggregate with members stops after them and does not touch windows of its own.
    for (ZqSwitchAdapter *m : members_)
        if (m->allocateResources(req, usage)) return 1;
    if (!members_.empty()) return 0;
    std::lock_guard<std::mutex> guard(windowsLock_);
    for (size_t w = 0; w < windows_.size(); ++w) {
        if (windows_[w] != FREE) continue;
        windows_[w] = IN_USE;
        usage = ZqAdapterUsage();
        usage.windowId = static_cast<int>(w);
        usage.adapterId = adapterId_;
        usage.alloc[0] = req.flag;
        usage.alloc[1] = req.mcmId;
        usage.alloc[2] = req.furtherValue;
        // The adapter id fills the upper half and the window the lower: adapter 3, window 5 gives
        // 3 * 2^32 + 5 = 12884901893.
        usage.windowHandle = (static_cast<int64_t>(adapterId_) << 32) | static_cast<int64_t>(w);
        usage.name = req.usageName;
        usage.address = address_;
        return 1;
    }
    return 0;
}

// Rows of other adapters are left out, while a window number outside this adapter's list stays in
// the result as -1. Callers must test for that before they index: with 4 windows, 3 is kept and 4
// becomes -1.
std::vector<int> ZqSwitchAdapter::windowsOf(ZqSwitchTable &t) const {
    std::vector<int> mine;
    for (const ZqSwitchTable::Row &r : t.rows()) {
        if (r.adapterId != adapterId_) continue;
        mine.push_back(r.windowId >= 0 && static_cast<size_t>(r.windowId) < windows_.size()
                           ? r.windowId
                           : -1);
    }
    return mine;
}


namespace {
// The record directory, made when missing, as a directory of this
// process's user that nobody else can write (the execute directory it
// lies in may be writable by all): its descriptor, or -1 with error set.
int openRecordDir(const string &dir, string &error) {
    // A directory that exists already is accepted here and has to pass the checks below.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = string::format("cannot make %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    // A symbolic link in the last place of the path is refused. The checks and the later file
    // calls go through this descriptor, so they concern the same directory even if the path is
    // changed meanwhile.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = string::format("cannot open %s: %s", dir.c_str(), strerror(errno));
        return -1;
    }
    struct stat st {};
    // The mask 022 picks the write bits of group and others: mode 0755 passes, 0775 does not.
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 022) != 0) {
        error = string::format("%s is not a directory of its own", dir.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// Loading and unloading both build the name here, so a table is found again only under the same
// step id, key and sequence.
string recordName(const string &adapter, const string &stepId, const ZqSwitchTable &t) {
    return string::format("%s.%s.%d.%d", adapter.c_str(), stepId.c_str(), t.tableKey,
                          t.tableSequence);
}
}  // namespace

string ZqSwitchAdapter::recordPath(const string &stepId, const ZqSwitchTable &t) const {
    return recordDir_ + "/" + recordName(name_, stepId, t);
}

// Checks the windows first, then writes a scratch file and renames it, so a reader finds the old
// record or the whole new one. The text covers the rows of all adapters in the table, not just
// this one's.
int ZqSwitchAdapter::loadSwitchTable(const string &stepId, ZqSwitchTable &t, string &error) {
    if (actSwitchTable(t, kEnable) != 0) {
        error = string::format("a row of table (%d,%d) names a window not allocated on %s",
                               t.tableKey, t.tableSequence, name_.c_str());
        return 1;
    }
    // Sorted in a copy, so the lines do not depend on the order in which rows reached the table.
    std::vector<ZqSwitchTable::Row> rows = t.rows();
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.taskId < b.taskId; });
    string text;
    for (const ZqSwitchTable::Row &r : rows)
        text.appendf("task %d window %d adapter %d\n", r.taskId, r.windowId, r.adapterId);
    const int dir = openRecordDir(recordDir_, error);
    if (dir < 0) return 1;
    const string name = recordName(name_, stepId, t);
    const string scratch = name + ".new";
    // A scratch file left by an interrupted load would make the exclusive create below fail.
    unlinkat(dir, scratch.c_str(), 0);
    const int fd = openat(dir, scratch.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int rc = 0;
    if (fd < 0) {
        error = string::format("cannot record the table in %s: %s", recordPath(stepId, t).c_str(),
                               strerror(errno));
        rc = 1;
    } else {
        const ssize_t wrote = write(fd, text.c_str(), static_cast<size_t>(text.length()));
        const bool whole = wrote == static_cast<ssize_t>(text.length());
        // Saved at once, since close may change errno before the message is built.
        const int writeErrno = errno;
        // The order matters: the rename is reached only after a clean close and a full write, so a
        // short file never takes the final name.
        if (close(fd) != 0 || !whole || renameat(dir, scratch.c_str(), dir, name.c_str()) != 0) {
            error = string::format("cannot record the table in %s: %s",
                                   recordPath(stepId, t).c_str(),
                                   strerror(whole ? errno : writeErrno));
            unlinkat(dir, scratch.c_str(), 0);
            rc = 1;
        }
    }
    close(dir);
    return rc;
}

int ZqSwitchAdapter::unloadSwitchTable(const string &stepId, ZqSwitchTable &t, string &error) {
    const int dir = openRecordDir(recordDir_, error);
    if (dir < 0) return 1;
    int rc = 0;
    // A record that is already gone counts as removed, so unloading can be repeated.
    if (unlinkat(dir, recordName(name_, stepId, t).c_str(), 0) != 0 && errno != ENOENT) {
        error = string::format("cannot remove %s: %s", recordPath(stepId, t).c_str(),
                               strerror(errno));
        rc = 1;
    }
    close(dir);
    return rc;
}

// Frees windows in use and preempted alike, and skips those not on this adapter.
int ZqSwitchAdapter::freeSwitchTable(ZqSwitchTable &t, string &) {
    const std::vector<int> mine = windowsOf(t);
    std::lock_guard<std::mutex> guard(windowsLock_);
    for (int w : mine)
        if (w >= 0) windows_[static_cast<size_t>(w)] = FREE;
    return 0;
}

int ZqSwitchAdapter::consumeSwitchTable(ZqSwitchTable &t, string &error) {
    const std::vector<int> mine = windowsOf(t);
    std::lock_guard<std::mutex> guard(windowsLock_);
    int rc = 0;
    for (int w : mine) {
        if (w < 0) {
            error = string::format("a window of table (%d,%d) is not on %s", t.tableKey,
                                   t.tableSequence, name_.c_str());
            rc = 1;
            // The remaining windows are still taken, so a failure does not mean that nothing was
            // consumed.
            continue;
        }
        windows_[static_cast<size_t>(w)] = IN_USE;
    }
    return rc;
}

// Only a window in use is set aside; a free one stays free, so that clearing later concerns
// windows a step really held.
int ZqSwitchAdapter::preemptSwitchTable(ZqSwitchTable &t, string &) {
    const std::vector<int> mine = windowsOf(t);
    std::lock_guard<std::mutex> guard(windowsLock_);
    for (int w : mine)
        if (w >= 0 && windows_[static_cast<size_t>(w)] == IN_USE)
            windows_[static_cast<size_t>(w)] = PREEMPTED;
    return 0;
}

void ZqSwitchAdapter::clearPreemptedResources() {
    std::lock_guard<std::mutex> guard(windowsLock_);
    for (Window &w : windows_)
        if (w == PREEMPTED) w = FREE;
}

// The action makes no difference to the test. A preempted window passes, as only a free or unknown
// one fails.
int ZqSwitchAdapter::actSwitchTable(ZqSwitchTable &t, int) {
    const std::vector<int> mine = windowsOf(t);
    std::lock_guard<std::mutex> guard(windowsLock_);
    for (int w : mine)
        if (w < 0 || windows_[static_cast<size_t>(w)] == FREE) return 1;
    return 0;
}

int ZqSwitchAdapter::windowsInUse() {
    std::lock_guard<std::mutex> guard(windowsLock_);
    return static_cast<int>(std::count(windows_.begin(), windows_.end(), IN_USE));
}

// Replaces all adapters, so pointers obtained from an earlier build are dead afterwards. Members
// are linked in a second pass because a stanza may name one that comes later in the list.
void ZqMachineAdapters::build(const std::vector<ZqAdapter *> &stanzas, const string &recordDir) {
    adapters_.clear();
    for (const ZqAdapter *a : stanzas)
        if (a) adapters_.push_back(std::make_unique<ZqSwitchAdapter>(*a, recordDir));
    for (const auto &a : adapters_)
        for (const string &name : a->memberNames())
            for (const auto &m : adapters_)
                if (m != a && m->stanzaName() == name) a->addMember(m.get());
}

std::vector<ZqSwitchAdapter *> ZqMachineAdapters::getSwitchAdapters() const {
    std::vector<ZqSwitchAdapter *> out;
    for (const auto &a : adapters_)
        if (a->isKindOf(ConfigType::SWITCH_ADAPTER)) out.push_back(a.get());
    return out;
}
