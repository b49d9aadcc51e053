/*
 * Reads and writes elements as a type code followed by a body, and creates the element a code
 * names when reading. The static readers share one path: read the code, create the element, let it
 * read its own body, and release it if that fails. Arrays read their items through route_decode
 * again, so nesting becomes recursion, which a per-thread depth count bounds. An element handed
 * back belongs to the caller.
 */
#include "runtime/model/Element.h"

#include <cstring>

#include "runtime/model/Context.h"
#include "runtime/stream/ZqStream.h"

namespace {
// Nesting bound for decoded elements, so that a hostile stream of nested
// arrays or contexts cannot exhaust the stack.
constexpr int kMaxDecodeDepth = 64;
thread_local int decodeDepth = 0;

// Counts one nested read for its scope, and takes it back on failing returns too. The count is
// raised before the test, so 64 nested reads pass and the 65th is refused.
struct DepthGuard {
    DepthGuard() { ++decodeDepth; }
    ~DepthGuard() { --decodeDepth; }
    bool tooDeep() const { return decodeDepth > kMaxDecodeDepth; }
};

Element *allocateByType(int type) {
    switch (type) {
        case ZQ_TYPE_INT: return new IntElement();
        case ZQ_TYPE_INT64: return new Int64Element();
        case ZQ_TYPE_FLOAT: return new FloatElement();
        case ZQ_TYPE_STRING: return new StringElement();
        case ZQ_TYPE_ARRAY: return new ArrayElement();
        // Any other code is left to the context factory; null means no type is registered, and the
        // read fails.
        default: return Context::allocate_context(type);
    }
}

// Makes an element of the type read and reads its body; e is set only
// when the whole body arrived.
int decodeBodyOfType(ZqStream &s, int code, Element *&e) {
    Element *created = allocateByType(code);
    if (!created) return 0;
    if (!created->routeBody(s)) {
        // A half-read element is never handed out; an array releases the items it already holds.
        created->deallocate();
        return 0;
    }
    e = created;
    return 1;
}
}  // namespace

int Element::route(ZqStream &s) {
    int code = sub_type();
    if (!s.route(code)) return 0;
    // When decoding, the stream has overwritten code, so this compares the type sent with this
    // element's own.
    if (s.decoding() && code != sub_type()) return 0;
    return routeBody(s);
}

// The stream's element routing; a null element cannot travel.
int ZqStream::route(Element *const &e) { return e ? e->route(*this) : 0; }

int Element::route_decode(ZqStream &s, Element *&e) {
    DepthGuard depth;
    if (depth.tooDeep()) return 0;
    int code = 0;
    if (!s.route(code)) return 0;
    // A given element is checked by type before its body is touched.
    if (e) {
        if (code != e->sub_type()) return 0;
        return e->routeBody(s);
    }
    return decodeBodyOfType(s, code, e);
}

int Element::route_decode(ZqStream &s, Element *&e, StringElement &scratch) {
    DepthGuard depth;
    if (depth.tooDeep()) return 0;
    int code = 0;
    if (!s.route(code)) return 0;
    if (code == ZQ_TYPE_STRING) {
        if (!scratch.routeBody(s)) return 0;
        // The caller's scratch element is lent out as e here, which saves an allocation; other
        // types still come back as new elements.
        e = &scratch;
        return 1;
    }
    return decodeBodyOfType(s, code, e);
}

int Element::route_decode_int(ZqStream &s, int &value, bool &converted) {
    DepthGuard depth;
    if (depth.tooDeep()) return 0;
    converted = false;
    int code = 0;
    if (!s.route(code)) return 0;
    if (code == ZQ_TYPE_INT) {
        int read = 0;
        if (!s.route(read)) return 0;
        value = read;
        converted = true;
        return 1;
    }
    Element *created = allocateByType(code);
    if (!created) return 0;
    ElementHolder holder(created);
    if (!created->routeBody(s)) return 0;
    // The read succeeds even without a conversion, because the body has been consumed and the
    // stream stands at the next element. A string "7" answers 1 with converted false, as strings
    // have no to_int.
    converted = created->to_int(value) != 0;
    return 1;
}

int Element::route_decode_typed(ZqStream &s, int code, Element *&e) {
    DepthGuard depth;
    if (depth.tooDeep()) return 0;
    return decodeBodyOfType(s, code, e);
}

bool Element::decodeMayNest() {
    // Adds the level the next read would open, to match DepthGuard: at depth 63 the answer is
    // true, at 64 false.
    return decodeDepth + 1 <= kMaxDecodeDepth;
}

Element *Element::allocate_int(int v) { return new IntElement(v); }
Element *Element::allocate_int64(int64_t v) { return new Int64Element(v); }
Element *Element::allocate_float(double v) { return new FloatElement(v); }
Element *Element::allocate_string(const string &v) { return new StringElement(v); }
Element *Element::allocate_array(std::vector<Element *> items) {
    return new ArrayElement(std::move(items));
}

int IntElement::routeBody(ZqStream &s) { return s.route(value); }
int Int64Element::routeBody(ZqStream &s) { return s.route(value); }
int FloatElement::routeBody(ZqStream &s) { return s.route(value); }
int StringElement::routeBody(ZqStream &s) { return s.route(value); }

ArrayElement::~ArrayElement() {
    for (Element *e : items)
        if (e) e->deallocate();
}

int ArrayElement::routeBody(ZqStream &s) {
    int count = static_cast<int>(items.size());
    if (!s.route(count)) return 0;
    if (s.encoding()) {
        // A null item fails the write, though the count has already gone out.
        for (Element *e : items)
            if (!e || !e->route(s)) return 0;
        return 1;
    }
    // Checked before the old items are dropped, so a bad count leaves the array unchanged. The
    // upper limit of 1 << 20 is 1048576 items.
    if (count < 0 || static_cast<uint32_t>(count) > kMaxItems) return 0;
    for (Element *e : items)
        if (e) e->deallocate();
    items.clear();
    // The array grows only as items arrive, so a large count on a short stream reserves nothing up
    // front. Items read before a failure stay in the array, which frees them later.
    for (int i = 0; i < count; ++i) {
        Element *e = nullptr;
        if (!route_decode(s, e)) return 0;
        items.push_back(e);
    }
    return 1;
}

bool isStringElement(const Element *key, const char *text) {
    if (!key || key->type() != ZQ_TYPE_STRING) return false;
    if (!text) text = "";  // as the empty text
    const string &value = static_cast<const StringElement *>(key)->value;
    const size_t n = std::strlen(text);
    // Lengths are compared first, so a prefix does not match: "job" has 3 bytes and "jobs" 4. It
    // also keeps memcmp within both texts.
    return static_cast<size_t>(value.length()) == n && std::memcmp(value.c_str(), text, n) == 0;
}

