// The lists of a step's network tables and the status-file record of its
// local tables: matching tables merge into one, and a record whose
// entries are not whole tables gives back none.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/model/ZqSwitchTable.h"
#include "startd/NetworkTableRecord.h"
#include "startd/ZqSwitchTableList.h"

namespace {
// Builds small switch tables and runs them through a list and through the status-file record. The
// list tests insert tables, mark them loaded and merge those that match. The record tests encode
// tables to bytes, decode them again and compare row by row, then damage the bytes or the count
// and expect failure. Each table made here starts with one reference tagged "test", which the test
// that asked for it releases at its end.
ZqSwitchTable *table(int key, int sequence, std::vector<int> tasks, int adapter = 7) {
    auto *t = new ZqSwitchTable();
    t->get_ref("test");
    t->stepId = "h.1.0";
    t->jobKey = 3;
    t->tableKey = key;
    t->tableSequence = sequence;
    t->networkId = 99;
    t->adapterKind = 4;
    t->flag = 1;
    for (int task : tasks) {
        ZqSwitchTable::Row r;
        r.taskId = task;
        r.windowId = task;
        r.adapterId = adapter;
        for (int i = 0; i < 5; ++i) r.alloc[i] = 10 * task + i;
        t->appendRow(r);
    }
    return t;
}

TEST(NetworkTableList, AnEmptyListAndItsBounds) {
    ZqSwitchTableList list;
    EXPECT_EQ(list.size(), 0);
    EXPECT_TRUE(list.areAllTablesLoaded());
    EXPECT_EQ(list.getSwitchTable(-1), nullptr);
    EXPECT_EQ(list.getSwitchTable(0), nullptr);
    list.sendAllTables("no-such-host.example");  // an unknown host: nothing sent
    EXPECT_EQ(list._tables_sent, 0);
}

TEST(NetworkTableList, AMatchingTableIsNotInsertedTwiceAndMergesIntoOne) {
    ZqSwitchTableList list;
    // The first two share key 1 and sequence 0 and differ just in their tasks, yet they count as a
    // match. The third differs from them in sequence alone and is a separate table.
    ZqSwitchTable *a = table(1, 0, {0}), *again = table(1, 0, {5}), *b = table(1, 1, {1});
    EXPECT_EQ(list.insertNetworkTable(a), 1);
    EXPECT_EQ(list.insertNetworkTable(again), 0);
    EXPECT_EQ(list.insertNetworkTable(b), 1);
    EXPECT_EQ(list.size(), 2);
    EXPECT_FALSE(list.areAllTablesLoaded());
    // Marking works through a matching table: this one was refused by the insert, but it marks the
    // entry held for its twin.
    list.markLoaded(again);  // matches a
    list.markLoaded(b);
    EXPECT_TRUE(list.areAllTablesLoaded());

    ZqSwitchTableList complete;
    ZqSwitchTable *first = complete.addNetworkTable(a, 2);
    ZqSwitchTable *second = complete.addNetworkTable(again, 2);
    EXPECT_EQ(first, second);
    EXPECT_EQ(complete.size(), 1);
    // One row came from each of the two tables, so the merged table has counted 2 tasks, the
    // number both calls gave as expected.
    EXPECT_EQ(second->tasksUpdated(), 2);
    EXPECT_NE(first, a);  // a header copy, not the table given
    // Both adds returned the same pointer, and each return carries its own reference, so it is
    // released twice under the tag the add used.
    first->rel_ref("ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, int)");
    second->rel_ref("ZqSwitchTable* ZqSwitchTableList::addNetworkTable(ZqSwitchTable*, int)");
    for (ZqSwitchTable *t : {a, again, b}) t->rel_ref("test");
}

TEST(NetworkTableRecord, TablesOfThreeAndTwoRowsAreSevenEntriesAndComeBack) {
    std::vector<ZqSwitchTable *> saved = {table(1, 0, {0, 1, 2}), table(2, 0, {3, 4})};
    const std::vector<char> bytes = NetworkTableRecord::encode(saved);
    // Each table takes one header entry plus one entry per row: (1 + 3) + (1 + 2) = 7 entries of
    // 40 bytes, 280 in all.
    ASSERT_EQ(bytes.size(), 280u);
    int32_t rowsOfFirst = 0;
    // The row count is the last four bytes of the 40-byte header. Copying it out avoids reading an
    // integer through a char pointer.
    std::memcpy(&rowsOfFirst, bytes.data() + 36, 4);
    EXPECT_EQ(rowsOfFirst, 3);
    std::vector<ZqSwitchTable *> back;
    ASSERT_TRUE(NetworkTableRecord::decode(bytes.data(), bytes.size(), 7, back));
    ASSERT_EQ(back.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(back[i]->matches(*saved[i]));
        // The step id is not carried by the record, so a decoded table matches its source without
        // one.
        EXPECT_TRUE(back[i]->stepId.empty());
        EXPECT_EQ(back[i]->networkId, 99u);
        EXPECT_EQ(back[i]->adapterKind, 4);
        const auto want = saved[i]->rows(), got = back[i]->rows();
        // Stops the test on a size mismatch, since the loop below indexes both row lists by the
        // same number.
        ASSERT_EQ(got.size(), want.size());
        for (size_t r = 0; r < got.size(); ++r) {
            EXPECT_EQ(got[r].taskId, want[r].taskId);
            EXPECT_EQ(got[r].windowId, want[r].windowId);
            EXPECT_EQ(got[r].adapterId, want[r].adapterId);
            for (int v = 0; v < 5; ++v) EXPECT_EQ(got[r].alloc[v], want[r].alloc[v]);
        }
    }
    for (ZqSwitchTable *t : back) t->rel_ref("NetworkTableRecord");
    for (ZqSwitchTable *t : saved) t->rel_ref("test");
}

TEST(NetworkTableRecord, ADamagedRecordGivesNoTable) {
    std::vector<ZqSwitchTable *> saved = {table(1, 0, {0, 1})};
    const std::vector<char> bytes = NetworkTableRecord::encode(saved);
    std::vector<char> tooManyRows = bytes;
    // Changes the low byte of the header's row count on a little-endian machine, so it claims 9
    // rows while 2 follow.
    tooManyRows[36] = 9;
    struct Case {
        const char *name;
        std::vector<char> bytes;
        int count;
    } cases[] = {
        {"a count the bytes do not have", bytes, 4},
        {"a negative count", bytes, -1},
        {"a header claiming more rows than follow", tooManyRows, 3},
        {"bytes cut inside an entry", std::vector<char>(bytes.begin(), bytes.end() - 1), 3},
    };
    // The intact record is 3 entries, 120 bytes. A count of 4 would need 160, and the cut record
    // has 119.
    for (const Case &c : cases) {
        std::vector<ZqSwitchTable *> back;
        EXPECT_FALSE(NetworkTableRecord::decode(c.bytes.data(), c.bytes.size(), c.count, back))
            << c.name;
        EXPECT_TRUE(back.empty()) << c.name;
    }
    saved[0]->rel_ref("test");
}
}  // namespace
