// Pieces shared by the routable lists (ContextList, AttributedList): the
// peer-version rule that picks the forms, the look-up override that nested
// lists must not inherit, and the small items every list form is made of.
#pragma once

#include <arpa/inet.h>

#include <concepts>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Context.h"
#include "runtime/stream/ZqStream.h"

// The protocol version of the peer the calling thread exchanges with. An
// unknown peer is spoken to in the newest forms and read as version 210.
struct PeerVersion {
    static PeerVersion current();

    bool known = false;
    int version = 0;

    // A peer at 99 or below is sent no look-up flag.
    bool sendsNoLookupValue() const { return known && version <= 99; }
    // A peer at 199 or below speaks the older untagged form.
    bool usesOlderForm() const { return known && version <= 199; }
};

// What the lists routed on this thread read of their surroundings: the
// peer's version and whether route traces are wanted. The outermost list
// reads both once; the lists nested in its elements, often one per element,
// use what it read.
class OuterListScope {
public:
    OuterListScope() {
        if (RouteTraces::begin()) peer_ = PeerVersion::current();
    }
    ~OuterListScope() { RouteTraces::end(); }
    OuterListScope(const OuterListScope &) = delete;
    OuterListScope &operator=(const OuterListScope &) = delete;

    const PeerVersion &peer() const { return peer_; }

private:
    static inline thread_local PeerVersion peer_{};
};

// Forces the stream's lookupOverride to 2 while a list writer runs, so that
// lists nested in the elements send their own look-up flags, and puts the
// caller's value back on every exit.
class LookupOverrideScope {
public:
    explicit LookupOverrideScope(ZqStream &s) : s_(s), saved_(s.lookupOverride) {
        s.lookupOverride = 2;
    }
    ~LookupOverrideScope() { s_.lookupOverride = saved_; }
    LookupOverrideScope(const LookupOverrideScope &) = delete;
    LookupOverrideScope &operator=(const LookupOverrideScope &) = delete;

    int saved() const { return saved_; }

private:
    ZqStream &s_;
    int saved_;
};

// The flag value a writer sends: the list's own with override 2, else 1 for
// a nonzero override and 0 for 0.
inline int flagValueToSend(int override, int own) {
    if (override == 2) return own;
    return override != 0 ? 1 : 0;
}

// Element types whose shared objects a reader can find by key (the object
// comes with one reference for the caller), and those that can make a new
// object for a key.
template <class T>
concept LocatableByKey = requires(Element &key) {
    { T::locate(key) } -> std::convertible_to<T *>;
};
template <class T>
concept AllocatableByKey = requires(Element &key) {
    { T::allocate(key) } -> std::convertible_to<T *>;
};

// Bounds how deeply lists nested in the elements of lists are read in the
// untagged forms, where no element-form read (and its own nesting bound)
// stands between the levels: a hostile stream cannot exhaust the stack.
class UntaggedDepthGuard {
public:
    static constexpr int kMaxDepth = 64;
    UntaggedDepthGuard();
    ~UntaggedDepthGuard();
    UntaggedDepthGuard(const UntaggedDepthGuard &) = delete;
    UntaggedDepthGuard &operator=(const UntaggedDepthGuard &) = delete;
    bool tooDeep() const;
};

namespace ListRouting {

// Whether a list's element gives its key's text itself (keyText()), so that
// looking at its name makes no key element.
template <class E>
constexpr bool hasKeyText() {
    return requires(const E &e) {
        { e.keyText() } -> std::convertible_to<const string &>;
    };
}

// An element's name now, for the name indexes: its key text, or the text
// of its string key (kept in held); false when its key is no string.
template <class E>
bool nameOf(E *e, std::string &held, std::string_view &name) {
    if constexpr (hasKeyText<E>()) {
        name = std::string_view(e->keyText());
        return true;
    }
    ElementHolder key(e->key());
    if (!key.get() || key->type() != ZQ_TYPE_STRING) return false;
    held = std::string_view(static_cast<StringElement *>(key.get())->value);
    name = held;
    return true;
}

// One XDR int; a copy, so that encoding never touches the caller's value.
int writeInt(ZqStream &s, int value);
// An integer element in the element form.
int writeIntElement(ZqStream &s, int value);
// A string element in the element form (the lists' terminators).
int writeStringElement(ZqStream &s, const char *text);
// A flag pair of a tagged form: spec and, with override 2, the list's own
// value own as its route_variable writes it (own is what its fetch(spec)
// gives); otherwise spec and the overridden value as an integer element.
int writeFlagPair(Context &list, ZqStream &s, ZQ_Specification spec, int override, int own);
// An element's key in the element form; fails on a null key. The key is
// deallocated afterwards.
int writeKey(ZqStream &s, Element *key);
// Reads an element's integer value: 0 when the read fails or the element
// does not convert.
int readIntElement(ZqStream &s, int &value);
// Reads the value of a flag pair into flag as the lists' insert() stores
// it: an element that does not convert leaves flag as it was. 0 only when
// the read fails.
int readIntFlag(ZqStream &s, int &flag);

// The look-up flag pair of a tagged form (see writeFlagPair); nothing to a
// peer that takes no look-up value. 0 when writing the pair failed.
int writeLookupFlagPair(Context &list, ZqStream &s, const PeerVersion &peer, ZQ_Specification spec,
                        int override, int own);
// The look-up flag of the untagged forms as one XDR int; nothing to a peer
// that takes no look-up value.
int writeLookupFlag(ZqStream &s, const PeerVersion &peer, int override, int own);
// The update-mode pair and the body tag of a tagged form; the body tag does
// not decide the result.
int writeModeAndBodyTags(ZqStream &s, ZQ_Specification modeSpec, ZQ_Specification bodySpec);

// A short run of values written straight into the stream's buffer in their
// wire form (ZqStream::wireRunRoom). A stream without room for kRoom bytes
// takes none: open() answers false and the caller routes one by one.
class WireRun {
public:
    static constexpr u_int kRoom = 128;
    explicit WireRun(ZqStream &s) : s_(s), at_(s.wireRunRoom(kRoom)) {}
    bool open() const { return at_ != nullptr; }
    void word(int value);
    // As ZqStream::putText writes it: the length, the bytes, the padding.
    // False, with nothing written, when the text does not fit the run.
    bool text(const char *text, u_int len);
    // Hands the bytes written to the stream.
    void end() { s_.endWireRun(size_, endsInWord_); }

private:
    ZqStream &s_;
    char *at_;
    u_int size_ = 0;
    bool endsInWord_ = false;
};

// A run of values parsed in place from the bytes of the record that have
// arrived (ZqStream::readRunAt). Each read answers false, having taken
// nothing, when the value is not there whole; nothing reaches the stream
// before end().
class WireScan {
public:
    explicit WireScan(ZqStream &s) : s_(s), at_(s.readRunAt(left_)) {}
    bool word(int &value) {
        if (left_ - used_ < 4) return false;
        uint32_t w;
        std::memcpy(&w, at_ + used_, 4);
        value = static_cast<int>(ntohl(w));
        used_ += 4;
        return true;
    }
    bool expect(int value) {
        int read = 0;
        return word(read) && read == value;
    }
    // A text as ZqStream::route(string&) reads it, when it is text.
    bool text(std::string_view text) {
        const u_int len = static_cast<u_int>(text.size());
        const size_t padded = len + ZqStream::paddingOf(len);
        if (!expect(static_cast<int>(len)) || left_ - used_ < padded) return false;
        if (std::memcmp(at_ + used_, text.data(), len) != 0) return false;
        used_ += padded;
        return true;
    }
    // Moves the stream past the values read.
    void end() { s_.passRead(used_); }

private:
    ZqStream &s_;
    size_t left_ = 0;
    const char *at_;
    size_t used_ = 0;
};

// The codes of a tagged list's head: look-up and owning flags, update mode,
// body.
struct TaggedSpecs {
    ZQ_Specification lookupSpec;
    ZQ_Specification ownsSpec;
    ZQ_Specification modeSpec;
    ZQ_Specification bodySpec;
};

// What the head of a tagged form sends: the look-up and owning flag pairs
// (each spec with the override in force and the list's own value), the
// update-mode pair and the body tag.
struct TaggedHead {
    ZQ_Specification lookupSpec;
    int lookupOverride;
    int ownLookup;
    ZQ_Specification ownsSpec;
    int ownsOverride;
    int ownOwns;
    ZQ_Specification modeSpec;
    ZQ_Specification bodySpec;
};

// Writes the head as writeLookupFlagPair, writeFlagPair and
// writeModeAndBodyTags do, followed by the terminator's string element when
// terminator is given (a list with no item to send), in one copy and with
// the same trace lines. 0 with nothing written when the stream has no room
// for the run: the caller then writes the pieces one by one.
int writeTaggedHeadAtOnce(ZqStream &s, const PeerVersion &peer, const TaggedHead &head,
                          const char *terminator);

// Writes the head of the newer untagged form as writeLookupFlag and two
// writeInt do (the look-up and owning values the overrides give, the
// update mode), followed by the terminator's string element when
// terminator is given, in one copy; 0 with nothing written as above.
int writeUntaggedHeadAtOnce(ZqStream &s, const PeerVersion &peer, int lookupOverride,
                            int ownLookup, int ownOwns, const char *terminator);

// Tagged routing that, when reading, leaves the stream's update mode as it
// found it, so that the mode a list received does not reach the fields after
// it. route is the list's base routing.
template <class Route>
int routeKeepingUpdateMode(ZqStream &s, Route &&route) {
    if (!s.decoding()) return route();
    int savedMode = s.updateMode;
    int rc = route();
    s.updateMode = savedMode;
    return rc;
}

// Puts a received update mode on the stream; mode 0 (replace) first empties
// the list with clear.
template <class Clear>
void applyUpdateMode(ZqStream &s, int mode, Clear &&clear) {
    s.updateMode = mode;
    if (mode == 0) clear();
}

// Reads the value of a tagged form's update-mode pair and applies it.
template <class Clear>
int readUpdateMode(ZqStream &s, Clear &&clear) {
    int mode = 0;
    if (!readIntElement(s, mode)) return 0;
    applyUpdateMode(s, mode, clear);
    return 1;
}

// Reads, when it has arrived whole, the tagged form of a list that holds no
// item (most nested lists): the type code subType, then flag pairs, mode
// pair and a body of only the terminator, in any order, then the end tag.
// What each pair does is what the list's decode() does with an integer
// element: the flags are stored into lookup and owns, a mode is put on the
// stream and mode 0 first empties the list with clear. 1 when read; -1,
// having read nothing, for anything else (another form, a value of another
// type, a list with items, bytes not yet arrived, reads at the nesting
// bound), which the caller then reads one value at a time.
template <class Clear>
int readEmptyTaggedAtOnce(ZqStream &s, int subType, const TaggedSpecs &specs,
                          std::string_view terminator, int &lookup, int &owns, Clear &&clear) {
    if (!Element::decodeMayNest()) return -1;
    constexpr int kMaxPairs = 8;
    struct Pair {
        int spec;
        int value;
    } pairs[kMaxPairs];
    int count = 0;
    WireScan scan(s);
    if (!scan.expect(subType)) return -1;
    for (;;) {
        int spec = 0;
        if (!scan.word(spec)) return -1;
        if (spec == ZQ_SPEC_END_OF_CONTEXT) break;
        if (count == kMaxPairs) return -1;
        if (spec == specs.bodySpec) {
            if (!scan.expect(ZQ_TYPE_STRING) || !scan.text(terminator)) return -1;
            pairs[count++] = {spec, 0};
            continue;
        }
        if (spec != specs.lookupSpec && spec != specs.ownsSpec && spec != specs.modeSpec) return -1;
        int value = 0;
        if (!scan.expect(ZQ_TYPE_INT) || !scan.word(value)) return -1;
        pairs[count++] = {spec, value};
    }
    scan.end();
    for (int i = 0; i < count; ++i) {
        const Pair &pair = pairs[i];
        if (pair.spec == specs.lookupSpec)
            lookup = pair.value;
        else if (pair.spec == specs.ownsSpec)
            owns = pair.value;
        else if (pair.spec == specs.modeSpec)
            applyUpdateMode(s, pair.value, clear);
    }
    return 1;
}

// Reads, when it has arrived whole, the newer untagged form of a list that
// holds no item: [look-up] owning, mode and the terminator's string
// element, read into lookup and owns, the mode applied with clear, as
// readUntaggedForm reads them. 1 when read; -1, having read nothing,
// otherwise.
template <class Clear>
int readEmptyUntaggedAtOnce(ZqStream &s, const PeerVersion &peer, std::string_view terminator,
                            int &lookup, int &owns, Clear &&clear) {
    if (peer.usesOlderForm() || !Element::decodeMayNest()) return -1;
    WireScan scan(s);
    int lookupRead = lookup;
    int ownsRead = 0;
    int mode = 0;
    if (!peer.sendsNoLookupValue() && !scan.word(lookupRead)) return -1;
    if (!scan.word(ownsRead) || !scan.word(mode) || !scan.expect(ZQ_TYPE_STRING) ||
        !scan.text(terminator))
        return -1;
    scan.end();
    lookup = lookupRead;
    owns = ownsRead;
    applyUpdateMode(s, mode, clear);
    return 1;
}

// The items of a newer form, each written by write, then the terminator;
// nothing more after a head that failed or an item that did.
template <class Item, class Write>
int writeTerminatedItems(ZqStream &s, int headOk, const std::vector<Item *> &items,
                         const char *terminator, Write &&write) {
    if (!headOk) return 0;
    for (Item *item : items) {
        if (!write(*item)) return 0;
    }
    return writeStringElement(s, terminator);
}

// The count and the items of the older untagged form, each written by
// write; no terminator. Nothing more after a head or an item that failed.
template <class Item, class Write>
int writeCountedItems(ZqStream &s, int headOk, const std::vector<Item *> &items, Write &&write) {
    int ok = headOk && writeInt(s, static_cast<int>(items.size()));
    for (Item *item : items) {
        if (!ok) break;
        ok = write(*item);
    }
    return ok;
}

// Reads the body of a tagged form: key after key up to the terminator, each
// key's item read by entry(key, mode) under the update mode in force.
// A string key is read into one element kept for the whole body.
template <class Entry>
int readTaggedBody(ZqStream &s, std::string_view terminator, Entry &&entry) {
    StringElement text;
    Element *next = nullptr;
    if (!Element::route_decode(s, next, text)) return 0;
    const int mode = s.updateMode;
    for (;;) {
        ElementHolder key(next == &text ? nullptr : next);
        if (isStringElement(next, terminator)) return 1;
        if (!entry(*next, mode)) return 0;
        next = nullptr;
        if (!Element::route_decode(s, next, text)) return 0;
    }
}

// Reads either untagged form, by the peer's version: the flags (by
// readFlags(peer)), the update mode (applied with clear), from a peer at 199
// or below the count, then key and sub-type per item, each item read by
// entry(key, subType, mode), up to the count or the terminator. Lists nested
// deeper than UntaggedDepthGuard allows fail.
// readEmpty(peer) may first read a list without items at once (1), or
// leave it (-1) to be read here.
template <class ReadFlags, class ReadEmpty, class Clear, class Entry>
int readUntaggedForm(ZqStream &s, std::string_view terminator, ReadFlags &&readFlags,
                     ReadEmpty &&readEmpty, Clear &&clear, Entry &&entry) {
    UntaggedDepthGuard depth;
    if (depth.tooDeep()) return 0;
    OuterListScope outer;
    const PeerVersion &peer = outer.peer();
    if (readEmpty(peer) >= 0) return 1;
    if (!readFlags(peer)) {
        s.updateMode = 1;
        return 0;
    }
    int mode = 1;
    int modeRead = s.route(mode);
    if (!modeRead) mode = 1;
    applyUpdateMode(s, mode, clear);
    if (!modeRead) return 0;
    int remaining = -1;  // the newer form runs to its terminator
    if (peer.usesOlderForm()) {
        if (!s.route(remaining)) return 0;
        if (remaining <= 0) return 1;
    }
    StringElement text;  // string keys are read into this one element
    while (remaining != 0) {
        Element *read = nullptr;
        if (!Element::route_decode(s, read, text)) return 0;
        ElementHolder key(read == &text ? nullptr : read);
        if (isStringElement(read, terminator)) return 1;
        int subType = 0;
        if (!s.route(subType)) return 0;
        if (!entry(*read, subType, mode)) return 0;
        if (remaining > 0) --remaining;
    }
    return 1;
}

// The object for a key no element of the list matches: found with
// T::locate when the list looks up by key (located is set: the caller
// drops the reference locate gave once the list holds its own), made with
// T::allocate when it does not, where T has them; else null.
template <class T>
T *objectForKey(Element &key, bool lookupByKey, bool &located) {
    located = false;
    if (lookupByKey) {
        if constexpr (LocatableByKey<T>) {
            located = true;
            return T::locate(key);
        }
        return nullptr;
    }
    if constexpr (AllocatableByKey<T>) return T::allocate(key);
    return nullptr;
}

// Links the object objectForKey gives for key into list (its insert_last
// leaves the cursor on the new link); a located object then keeps only the
// reference the list adds. The new link, or null when there is no object.
template <class T, class List>
typename List::cursor_t linkForKey(List &list, Element &key, const char *label) {
    bool located = false;
    T *object = objectForKey<T>(key, list.lookupByKey, located);
    if (!object) return nullptr;
    typename List::cursor_t c = nullptr;
    list.insert_last(object, c);
    if (located) object->rel_ref(label);
    return c;
}

}  // namespace ListRouting
