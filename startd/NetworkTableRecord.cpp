/*
 * Turns network tables into a flat run of fixed-size entries and back, one byte at a time, so the
 * host's byte order and struct padding play no part. The row count in each header is what tells
 * decode where the next header begins. The offsets in encode and decode mirror each other and have
 * to change together. decode hands out either the complete set of tables or none.
 */
#include "startd/NetworkTableRecord.h"

#include <cstdint>
#include <cstring>

#include "runtime/model/ZqSwitchTable.h"

namespace {
constexpr const char *kLabel = "NetworkTableRecord";

void put32(char *at, int32_t v) {
    // Shifting an unsigned copy keeps the bits of negative values: -2 is stored as fe ff ff ff.
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((u >> (8 * i)) & 0xff);
}

void put64(char *at, uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

int32_t get32(const char *at) {
    uint32_t u = 0;
    // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and spoil the
    // higher bytes.
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return static_cast<int32_t>(u);
}

uint64_t get64(const char *at) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return u;
}
}  // namespace

namespace NetworkTableRecord {
std::vector<char> encode(const std::vector<ZqSwitchTable *> &tables) {
    std::vector<char> out;
    for (ZqSwitchTable *t : tables) {
        const std::vector<ZqSwitchTable::Row> rows = t->rows();
        // Zeroing the entry first gives the unused bytes 4 to 7 a fixed value, as it does for the
        // last eight bytes of a row.
        char header[kEntry] = {};
        put32(header, t->jobKey);
        put64(header + 8, t->networkId);
        put32(header + 16, t->tableKey);
        put32(header + 20, t->tableSequence);
        put32(header + 24, t->flag);
        put32(header + 28, t->inverseFlag);
        put32(header + 32, t->adapterKind);
        put32(header + 36, static_cast<int32_t>(rows.size()));
        out.insert(out.end(), header, header + kEntry);
        for (const ZqSwitchTable::Row &r : rows) {
            char row[kEntry] = {};
            // The allocations are not in index order: alloc[3] comes before alloc[2], and decode
            // reads them back the same way.
            const int32_t values[8] = {r.taskId,    r.alloc[0], r.windowId, r.alloc[1],
                                       r.adapterId, r.alloc[3], r.alloc[2], r.alloc[4]};
            for (int i = 0; i < 8; ++i) put32(row + 4 * i, values[i]);
            out.insert(out.end(), row, row + kEntry);
        }
    }
    return out;
}

bool decode(const char *bytes, size_t length, int count, std::vector<ZqSwitchTable *> &tables) {
    // Drops the old pointers without releasing references, so the caller must have released its
    // own beforehand.
    tables.clear();
    // count covers headers and rows alike. A count of 0 with length 0 is whole and yields no
    // tables.
    bool whole = count >= 0 && length == static_cast<size_t>(count) * kEntry;
    size_t at = 0;
    const size_t end = whole ? length : 0;
    while (whole && at < end) {
        const char *h = bytes + at;
        const int32_t rows = get32(h + 36);
        at += kEntry;
        // Comparing with the entries left avoids an overflowing multiplication. With three entries
        // in all, a first header claiming 3 rows is refused because only 80 / 40 = 2 remain.
        if (rows < 0 || static_cast<size_t>(rows) > (end - at) / kEntry) {
            whole = false;
            break;
        }
        auto *t = new ZqSwitchTable();
        t->get_ref(kLabel);
        t->jobKey = get32(h);
        t->networkId = get64(h + 8);
        t->tableKey = get32(h + 16);
        t->tableSequence = get32(h + 20);
        t->flag = get32(h + 24);
        t->inverseFlag = get32(h + 28);
        t->adapterKind = get32(h + 32);
        // This field is not part of the record, so it is set here for each table decoded.
        t->valid = 1;
        for (int32_t i = 0; i < rows; ++i, at += kEntry) {
            const char *e = bytes + at;
            ZqSwitchTable::Row r;
            r.taskId = get32(e);
            r.alloc[0] = get32(e + 4);
            r.windowId = get32(e + 8);
            r.alloc[1] = get32(e + 12);
            r.adapterId = get32(e + 16);
            r.alloc[3] = get32(e + 20);
            r.alloc[2] = get32(e + 24);
            r.alloc[4] = get32(e + 28);
            t->appendRow(r);
        }
        tables.push_back(t);
    }
    if (whole) return true;
    // Gives back the reference taken on each table finished before the bad header.
    for (ZqSwitchTable *t : tables) t->rel_ref(kLabel);
    tables.clear();
    return false;
}
}  // namespace NetworkTableRecord
