// ZqSwitchTable: the network table of one usage and instance of a parallel
// step: per task, the adapter window (and the adapter that holds it) the
// task uses. A node builds the rows of its own tasks; the tables of the
// step's nodes are merged into partial tables (counting the contributors)
// and into a complete table (counting the task rows), which the adapters
// load. Merging never puts two tasks on one window of one adapter.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "runtime/model/Context.h"
#include "runtime/sync/Semaphore.h"

inline constexpr int ZQ_TYPE_SWITCH_TABLE = 111;

class ZqSwitchTable : public Context {
  public:
    struct Row {
        int taskId = 0;
        int windowId = 0;
        int adapterId = 0;
        // Allocation values 1 to 5 of the adapter usage.
        int alloc[5] = {0, 0, 0, 0, 0};
        string usageName;
        string interfaceAddress;
        int64_t windowHandle = 0;
    };
    // A routed table holds at most this many rows.
    static constexpr int kMaxRows = 1 << 16;

    int sub_type() const override { return ZQ_TYPE_SWITCH_TABLE; }
    const char *type_name() const override { return "ZqSwitchTable"; }

    // The header, set when the table is built (or copied, or read).
    int jobKey = 0;
    int instance = 0;
    uint64_t networkId = 0;
    int tableKey = 0;
    int tableSequence = 0;
    int valid = 0;
    string stepId;
    string usageName;
    int adapterKind = 0;
    int flag = 0;
    int inverseFlag = 0;

    // "(key,sequence)".
    string &id(string &out) const;
    // Whether other describes the same usage table of the same step.
    bool matches(const ZqSwitchTable &other) const;
    // The header of t without rows, marks or counters.
    void copyHeader(const ZqSwitchTable &t);

    bool isLoaded();
    void isLoaded(bool on);
    bool isSent();
    void isSent(bool on);
    int reportedChildren();
    int tasksUpdated();

    // A complete table: expects total tasks, holding none yet.
    void initTable(int total);
    // Merges t's rows into a complete table; answers the number of rows
    // refused (a task already there on another window, or a window of an
    // adapter another task holds). tasksUpdated counts the rows held.
    int add(ZqSwitchTable &t);
    // Merges t's rows into a partial table and counts from as a
    // contributor once; the same refusals.
    int add(ZqSwitchTable &t, const string &from);

    // A copy of the rows, read under the table's lock.
    std::vector<Row> rows();
    void appendRow(const Row &row);
    int rowCount();
    // The adapter ids of the rows.
    bool holdsAdapter(int adapterId);

    void displaySwitchTable();

    int routeBody(ZqStream &s) override { return routeFastPath(s); }
    int routeFastPath(ZqStream &s) override;

  private:
    int mergeRows(ZqSwitchTable &t);
    // Under the write lock: r kept, with the indexes of its task and window.
    void keep(const Row &r);
    void clearRows();

    Semaphore lock_{1, 0};  // "Switch Table Lock"
    int loaded_ = 0;
    int sent_ = 0;
    int reportedChildren_ = 0;
    int tasksUpdated_ = 0;
    int total_ = 0;
    std::vector<string> contributors_;
    std::vector<Row> rows_;
    // The window (adapter and window id) of each task held, and the task
    // on each window held.
    std::unordered_map<int, uint64_t> taskWindow_;
    std::unordered_map<uint64_t, int> windowTask_;
};

void registerSwitchTableTypes();
