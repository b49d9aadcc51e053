/*
 * Writes records through an in-memory stream and checks recorded bytes against an expected list of
 * items. The writing helpers switch the stream to encoding, run the caller's function, end the
 * record and take the buffer. compareRecord decodes with a single stream, so an item is read from
 * where the one before it ended, and it stops at the first difference. In the comparison an empty
 * string stands for a match.
 */
#include "testing/WireCheck.h"

#include "runtime/model/Element.h"

std::string WireItem::describe() const {
    switch (kind) {
        case XdrInt:
            return "xdr int " + std::to_string(number);
        case XdrInt64:
            return "xdr int64 " + std::to_string(number);
        case XdrString:
            return "xdr string \"" + text + "\"";
        case IntElement:
            return "integer element " + std::to_string(number);
        case StringElement:
            return "string element \"" + text + "\"";
        case AnyElement:
            return "element of type " + std::to_string(number);
    }
    return "?";
}

WireItems operator+(WireItems a, const WireItems &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

void ElementDeleter::operator()(Element *e) const {
    if (e) e->deallocate();
}

std::vector<char> writeRecord(const std::function<int(ZqStream &)> &writer, int *writerResult) {
    auto stream = NetRecordStream::overMemory();
    stream->encode();
    int rc = writer(*stream);
    // The record is ended and returned whatever the writer answers, so a caller that cares about
    // failure must pass writerResult.
    if (writerResult) *writerResult = rc;
    stream->endofrecord(1);
    return stream->takeBuffer();
}

std::vector<char> writeRecordInto(std::vector<char> room,
                                  const std::function<int(ZqStream &)> &writer) {
    auto stream = NetRecordStream::overMemory();
    stream->setOutput(std::move(room));
    stream->encode();
    writer(*stream);
    stream->endofrecord(1);
    return stream->takeBuffer();
}

int readRecord(const std::vector<char> &bytes, const std::function<int(ZqStream &)> &reader) {
    auto stream = NetRecordStream::overMemory(bytes.data(), bytes.size());
    stream->decode();
    // The 0 for a missing record looks the same as a reader that itself returns 0.
    if (!stream->skiprecord()) return 0;
    return reader(*stream);
}

namespace {
std::string readItem(ZqStream &s, const WireItem &want, std::vector<ElementPtr> *elements) {
    switch (want.kind) {
        case WireItem::XdrInt: {
            int v = 0;
            if (!s.route(v)) return "record ended";
            return v == want.number ? "" : "found xdr int " + std::to_string(v);
        }
        case WireItem::XdrInt64: {
            int64_t v = 0;
            if (!s.route(v)) return "record ended";
            return v == want.number ? "" : "found xdr int64 " + std::to_string(v);
        }
        case WireItem::XdrString: {
            string v;
            if (!s.route(v)) return "record ended";
            return std::string(v.c_str()) == want.text
                       ? ""
                       : "found xdr string \"" + std::string(v.c_str()) + "\"";
        }
        // The remaining kinds are elements and share the decoding below.
        default:
            break;
    }
    Element *read = nullptr;
    if (!Element::route_decode(s, read)) return "no element could be read";
    // Owned from here on, so the early returns below release the element as well.
    ElementPtr element(read);
    int type = read->sub_type();
    if (want.kind == WireItem::IntElement) {
        int v = 0;
        if (type != ZQ_TYPE_INT || !read->to_int(v))
            return "found element of type " + std::to_string(type);
        return v == want.number ? "" : "found integer element " + std::to_string(v);
    }
    if (want.kind == WireItem::StringElement) {
        string v;
        if (type != ZQ_TYPE_STRING) return "found element of type " + std::to_string(type);
        read->to_string(v);
        return std::string(v.c_str()) == want.text
                   ? ""
                   : "found string element \"" + std::string(v.c_str()) + "\"";
    }
    // For AnyElement the type code alone is compared; the contents are left to the caller, who
    // gets the element through elements.
    if (type != want.number) return "found element of type " + std::to_string(type);
    if (elements) elements->push_back(std::move(element));
    return "";
}
}  // namespace

std::string compareRecord(const std::vector<char> &bytes, const WireItems &items,
                          std::vector<ElementPtr> *elements) {
    auto stream = NetRecordStream::overMemory(bytes.data(), bytes.size());
    stream->decode();
    if (!stream->skiprecord()) return "no record";
    for (size_t i = 0; i < items.size(); ++i) {
        std::string diff = readItem(*stream, items[i], elements);
        if (!diff.empty()) {
            // Items are counted from one: a wrong value at i = 1 reads "item 2: expected xdr int
            // 5, found xdr int 7".
            return "item " + std::to_string(i + 1) + ": expected " + items[i].describe() + ", " +
                   diff;
        }
    }
    int extra = 0;
    // Reading one more int is the probe for leftovers: XDR data comes in units of four bytes, so a
    // further XDR item would let it succeed.
    if (stream->route(extra)) return "the record holds more after the expected items";
    return "";
}

// machine_ is declared before scope_, so it exists when scope_ takes its address and is destroyed
// after scope_.
ScopedPeer::ScopedPeer(int version) : machine_("peer"), scope_(&machine_) {
    machine_.setLastKnownVersion(version);
}
