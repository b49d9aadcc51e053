// The adapters of this machine as the network tables use them: each
// configured adapter stanza gets a software adapter that hands out its
// windows (adapter_windows of them) to the tasks of parallel steps and
// loads a step's complete table by recording it in a file of its own
// under the record directory ("<adapter>.<step id>.<key>.<sequence>",
// one line per task: "task <id> window <w> adapter <a>"). So every path
// of the tables runs on machines without switch hardware. The machine's
// managed semaphore guards the adapter list against the table builders;
// each adapter's window list has a lock of its own, taken inside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/sync/Semaphore.h"

class ZqAdapter;
class ZqSwitchTable;

// A window request for one task.
struct ZqNetworkReq {
    int mcmId = -1;
    uint64_t networkId = 0;
    int taskId = 0;
    int flag = 0;
    string usageName;
    int furtherValue = 0;
    string to_string() const;
};

// What an adapter allocated for a task.
struct ZqAdapterUsage {
    int windowId = -1;
    int adapterId = 0;
    int alloc[5] = {0, 0, 0, 0, 0};
    int64_t windowHandle = 0;
    string name;
    string address;
    const string &interfaceAddress() const { return address; }
};

class ZqSwitchAdapter {
  public:
    // Actions of actSwitchTable.
    static constexpr int kEnable = 3;
    static constexpr int kDisable = 5;
    static constexpr int kCheckForDisable = 6;

    ZqSwitchAdapter(const ZqAdapter &stanza, const string &recordDir);

    const string &name() const { return name_; }
    int typeCode() const { return type_; }
    bool isKindOf(int type) const;
    uint64_t networkId() const { return networkId_; }
    int adapterId() const { return adapterId_; }
    // The adapter's type value for one of its ids (-1 for another id).
    int adapterType(int id) const { return id == adapterId_ ? type_ : -1; }

    // A free window for the task: nonzero with usage filled, 0 when every
    // window is taken. An aggregate adapter hands out its members'
    // windows, the first member's first.
    int allocateResources(const ZqNetworkReq &req, ZqAdapterUsage &usage);
    // 0, or nonzero with error filled. Loading records the table; it fails
    // when a row names a window of this adapter that is not allocated.
    int loadSwitchTable(const string &stepId, ZqSwitchTable &t, string &error);
    int unloadSwitchTable(const string &stepId, ZqSwitchTable &t, string &error);
    // The windows of the table's rows on this adapter are freed, taken
    // again (after a restart), or kept aside while the step is preempted.
    int freeSwitchTable(ZqSwitchTable &t, string &error);
    int consumeSwitchTable(ZqSwitchTable &t, string &error);
    int preemptSwitchTable(ZqSwitchTable &t, string &error);
    // Windows preempted are freed for the next build.
    void clearPreemptedResources();
    // Enable, disable and its check of the table's windows: 0, or 1 when
    // a row names a window that is not allocated here.
    int actSwitchTable(ZqSwitchTable &t, int action);
    int allSwitchTablesRequired() const { return 1; }

    int windowsInUse();
    const string &stanzaName() const { return stanzaName_; }
    const std::vector<string> &memberNames() const { return memberNames_; }
    void addMember(ZqSwitchAdapter *member) { members_.push_back(member); }
    string recordPath(const string &stepId, const ZqSwitchTable &t) const;

  private:
    enum Window { FREE, IN_USE, PREEMPTED };
    // The windows of this adapter that t's rows name (invalid ones as -1).
    std::vector<int> windowsOf(ZqSwitchTable &t) const;

    string stanzaName_;
    string name_;
    int type_;
    uint64_t networkId_;
    int adapterId_;
    string address_;
    string recordDir_;
    std::mutex windowsLock_;
    std::vector<Window> windows_;
    std::vector<string> memberNames_;
    std::vector<ZqSwitchAdapter *> members_;
};

// The machine's adapters in the machine's order, with its managed
// semaphore.
class ZqMachineAdapters {
  public:
    void build(const std::vector<ZqAdapter *> &stanzas, const string &recordDir);
    const std::vector<std::unique_ptr<ZqSwitchAdapter>> &adapters() const { return adapters_; }
    // The adapters of the switch-adapter type, in order.
    std::vector<ZqSwitchAdapter *> getSwitchAdapters() const;

    void writeLockMachineManagedSemaphore() { managed_.p(); }
    void readLockMachineManagedSemaphore() { managed_.pr(); }
    void unLockMachineManagedSemaphore() { managed_.v(); }

  private:
    Semaphore managed_{1, 0};
    std::vector<std::unique_ptr<ZqSwitchAdapter>> adapters_;
};
