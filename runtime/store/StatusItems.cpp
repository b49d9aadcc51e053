/*
 * Turns a map of numbered items into one XDR record in memory and back. Both directions go through
 * the same route helpers, which write or read according to the mode of the stream, so the two
 * layouts stay alike. The encoder routes the version and the count, then the number, kind and
 * value of each item. The decoder reads in that order and accepts the result only when as many
 * distinct items arrived as the count announced.
 */
#include "runtime/store/StatusItems.h"

#include "runtime/stream/ZqStream.h"

namespace {

constexpr int kFormatVersion = 1;

int routeStrings(ZqStream &s, std::vector<string> &strings) {
    int count = static_cast<int>(strings.size());
    if (!s.route(count)) return 0;
    if (s.decoding()) {
        // The count comes from the stream here, so it is checked before memory is set aside for
        // it: 1048576 strings pass, 1048577 or a negative count fail.
        if (count < 0 || count > kMaxStatusStrings) return 0;
        strings.assign(static_cast<size_t>(count), string());
    }
    for (string &text : strings)
        if (!s.route(text)) return 0;
    return 1;
}

int routeValue(ZqStream &s, StatusItem &item) {
    switch (item.kind) {
        case StatusItem::Kind::Int: {
            int v = static_cast<int>(item.number);
            if (!s.route(v)) return 0;
            item.number = v;
            return 1;
        }
        case StatusItem::Kind::Int64:
            return s.route(item.number);
        case StatusItem::Kind::String:
            return s.route(item.text);
        case StatusItem::Kind::List:
        case StatusItem::Kind::Environment:
            return routeStrings(s, item.strings);
        case StatusItem::Kind::Bytes:
            return s.routeBytes(item.bytes);
    }
    return 0;  // a kind this format does not know
}

bool knownKind(int kind) {
    return kind >= static_cast<int>(StatusItem::Kind::Int) &&
           kind <= static_cast<int>(StatusItem::Kind::Bytes);
}

}  // namespace

bool encodeStatusItems(const StatusItems &items, std::vector<char> &out) {
    auto s = NetRecordStream::overMemory();
    s->encode();
    int version = kFormatVersion;
    int count = static_cast<int>(items.size());
    if (!s->route(version) || !s->route(count)) return false;
    for (const auto &[number, item] : items) {
        int n = number;
        int kind = static_cast<int>(item.kind);
        StatusItem copy = item;  // route() takes its values by reference
        if (!s->route(n) || !s->route(kind) || !routeValue(*s, copy)) return false;
    }
    if (!s->endofrecord(1)) return false;
    out = s->buffer();
    return true;
}

bool decodeStatusItems(const std::vector<char> &in, StatusItems &items) {
    items.clear();
    auto s = NetRecordStream::overMemory(in);
    s->decode();
    int version = 0, count = 0;
    if (!s->skiprecord() || !s->route(version) || version != kFormatVersion || !s->route(count) ||
        count < 0 || count > kMaxStatusItems)
        return false;
    for (int i = 0; i < count; ++i) {
        int number = 0, kind = 0;
        if (!s->route(number) || !s->route(kind) || !knownKind(kind)) break;
        StatusItem item;
        item.kind = static_cast<StatusItem::Kind>(kind);
        if (!routeValue(*s, item) || items.count(number)) break;
        items.emplace(number, std::move(item));
    }
    // An item that cannot be read or repeats a number ends the loop early and leaves the map
    // short. With a count of 3 and a third item that repeats the first, the size is 2 and all
    // items are dropped.
    if (static_cast<int>(items.size()) != count) {
        items.clear();
        return false;
    }
    return true;
}
