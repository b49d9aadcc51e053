// ZqSwitchTableList: network tables of a step in insertion order (its
// local, partial or complete tables, or those saved for one child of its
// tree), each held with one reference. Tables are told apart by
// ZqSwitchTable::matches. The lock guards the vector; the saving and
// sending members run with its write lock held by the caller.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/sync/Semaphore.h"

class ZqSwitchTable;

class ZqSwitchTableList {
  public:
    ZqSwitchTableList() = default;
    ~ZqSwitchTableList();
    ZqSwitchTableList(const ZqSwitchTableList &) = delete;
    ZqSwitchTableList &operator=(const ZqSwitchTableList &) = delete;

    int size();
    ZqSwitchTable *getSwitchTable(int i);
    ZqSwitchTable *getMatchedTable(ZqSwitchTable *t);
    // 1 inserted; 0 for null or a table matching one present.
    int insertNetworkTable(ZqSwitchTable *t);
    // t merged into its complete table (made for total tasks when new);
    // the merged table with one reference for the caller.
    ZqSwitchTable *addNetworkTable(ZqSwitchTable *t, int total);
    // t merged into its partial table with from counted as a contributor.
    ZqSwitchTable *addNetworkTable(ZqSwitchTable *t, const string &from);
    // Write lock held: a header copy of t appended.
    ZqSwitchTable *allocateTable(ZqSwitchTable *t);
    // Write lock held: t kept for a later sendAllTables.
    void saveNetworkTable(ZqSwitchTable *t);
    void markLoaded(ZqSwitchTable *t);
    bool areAllTablesLoaded();
    // Write lock held: every table to host, then _tables_sent is 1.
    void sendAllTables(const string &host);
    // The tables sent (loaded mark) but not acknowledged go to host again.
    void verifyTablesSent(const string &host);
    void clearNetworkTableList();
    void displaySwitchTables();

    void writeLock() { lock_.p(); }
    void unlock() { lock_.v(); }

    int _tables_sent = 0;

  private:
    ZqSwitchTable *matched(ZqSwitchTable *t);
    Semaphore lock_{1, 0};
    std::vector<ZqSwitchTable *> _network_tables;
};
