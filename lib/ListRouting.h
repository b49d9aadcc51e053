// Pieces shared by the routable lists (ContextList, AttributedList): the
// peer-version rule that picks the forms, the look-up override that nested
// lists must not inherit, and the small items every list form is made of.
#pragma once

#include <concepts>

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

// One XDR int; a copy, so that encoding never touches the caller's value.
int writeInt(ZqStream &s, int value);
// An integer element in the element form.
int writeIntElement(ZqStream &s, int value);
// A string element in the element form (the lists' terminators).
int writeStringElement(ZqStream &s, const char *text);
// A flag pair of a tagged form: with override 2 through route_variable,
// which writes spec and what list.fetch(spec) gives; otherwise spec and the
// overridden value as an integer element.
int writeFlagPair(Context &list, ZqStream &s, ZQ_Specification spec, int override, int own);
// An element's key in the element form; fails on a null key. The key is
// deallocated afterwards.
int writeKey(ZqStream &s, Element *key);
// Reads an element's integer value: 0 when the read fails or the element
// does not convert.
int readIntElement(ZqStream &s, int &value);

}  // namespace ListRouting
