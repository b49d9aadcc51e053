// Helpers for tests that check list forms on the wire: write one record
// through a memory record stream, and read a record back item by item
// against the sequence a test expects.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/Machine.h"
#include "runtime/stream/ZqStream.h"
#include "runtime/sync/Thread.h"

// One item of a record as the list forms are made of them.
struct WireItem {
    enum Kind { XdrInt, XdrInt64, XdrString, IntElement, StringElement, AnyElement };
    Kind kind;
    int64_t number = 0;  // the value, or the element's type code for AnyElement
    std::string text;

    static WireItem xdrInt(int v) { return {XdrInt, v, {}}; }
    static WireItem xdrInt64(int64_t v) { return {XdrInt64, v, {}}; }
    static WireItem xdrString(std::string t) { return {XdrString, 0, std::move(t)}; }
    static WireItem intElement(int v) { return {IntElement, v, {}}; }
    static WireItem stringElement(std::string t) { return {StringElement, 0, std::move(t)}; }
    // A whole element in the element form whose type code is type.
    static WireItem element(int type) { return {AnyElement, type, {}}; }

    std::string describe() const;
};

using WireItems = std::vector<WireItem>;

// Appends items to a sequence (nested forms are built from pieces).
WireItems operator+(WireItems a, const WireItems &b);

struct ElementDeleter {
    void operator()(Element *e) const;
};
using ElementPtr = std::unique_ptr<Element, ElementDeleter>;

// Writes one record with writer (given an encoding stream) and answers its
// bytes, record mark included; writerResult gets what writer returned.
std::vector<char> writeRecord(const std::function<int(ZqStream &)> &writer,
                              int *writerResult = nullptr);
// As writeRecord, into room (emptied first; its capacity is kept).
std::vector<char> writeRecordInto(std::vector<char> room,
                                  const std::function<int(ZqStream &)> &writer);

// Reads one record with reader (given a decoding stream positioned at the
// record's start) and answers what reader returned.
int readRecord(const std::vector<char> &bytes, const std::function<int(ZqStream &)> &reader);

// Empty when the first record of bytes holds exactly items and nothing
// more; otherwise a description of the first difference. The elements read
// for AnyElement items are handed back in order when elements is given.
std::string compareRecord(const std::vector<char> &bytes, const WireItems &items,
                          std::vector<ElementPtr> *elements = nullptr);

// Makes the calling thread exchange with a peer machine of the given
// protocol version for the scope.
class ScopedPeer {
public:
    explicit ScopedPeer(int version);
    ScopedPeer(const ScopedPeer &) = delete;
    ScopedPeer &operator=(const ScopedPeer &) = delete;

private:
    Machine machine_;
    PeerScope scope_;
};
