// The items of a status file and their stored form: an XDR record holding
// the format version, the item count and, for each item, its number, its
// kind and its value.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "runtime/base/String.h"

struct StatusItem {
    enum class Kind : int { Int = 1, Int64 = 2, String = 3, List = 4, Environment = 5, Bytes = 6 };
    Kind kind = Kind::Int;
    int64_t number = 0;           // Int, Int64
    string text;                  // String
    std::vector<string> strings;  // List, Environment
    std::vector<char> bytes;      // Bytes
};

using StatusItems = std::map<int, StatusItem>;

// Bounds a damaged or hostile file cannot make a reader exceed.
constexpr int kMaxStatusItems = 1 << 16;
constexpr int kMaxStatusStrings = 1 << 20;

bool encodeStatusItems(const StatusItems &items, std::vector<char> &out);
// False (items cleared) for anything but one well-formed record.
bool decodeStatusItems(const std::vector<char> &in, StatusItems &items);
