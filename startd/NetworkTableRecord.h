// The status-file form of a step's local network tables: 40-byte
// little-endian entries, for each table one header entry (job key, 0,
// network id, key, sequence, flag, inverse flag, adapter kind, row count)
// followed by its row entries (task id, allocation 1, window, allocation
// 2, adapter id, allocation 4, allocation 3, allocation 5, 0, 0).
#pragma once

#include <cstddef>
#include <vector>

class ZqSwitchTable;

namespace NetworkTableRecord {
constexpr size_t kEntry = 40;
// The entries of tables, in order.
std::vector<char> encode(const std::vector<ZqSwitchTable *> &tables);
// The tables of count entries at bytes (each with one reference for the
// caller), or false, with none, when the entries are not whole tables.
bool decode(const char *bytes, size_t length, int count, std::vector<ZqSwitchTable *> &tables);
}  // namespace NetworkTableRecord
