// ContextList<T>: the routable list of model objects (T is a Context). The
// list is itself a Context, so it can be a field of another routed object.
// It travels in a tagged form (route), an untagged form (routeFastPath) and
// an older untagged form for peers at protocol version 199 and below; while
// reading it merges what arrives into what it holds by the update mode the
// sender sent: 0 replace, 1 update and add, 2 update only.
//
// What the list needs of T: key() (a new element naming the object; a T
// whose key is a string element may also give its text as keyText(), which
// the list then writes and indexes without making the element),
// matches(Element*), enableRoute(), sub_type(), route, routeFastPath, the
// context locks and reference counts; where T has them, the static look-ups
// T::locate(Element&) (a shared object, with a reference for the caller) and
// T::allocate(Element&) (a new object for the key). A T that declares
// kMatchesByName true promises that matches(k) holds exactly when k is a
// string key whose text is the text of its own key(): reading such a list
// finds each received key in an index of the names (NameIndex) rather than
// by a walk of the list, with the same result.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/ListReadIndex.h"
#include "lib/ListRouting.h"
#include "lib/UiList.h"
#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/model/Context.h"
#include "runtime/stream/ZqStream.h"

inline constexpr char ENDOFCONTEXTLIST[] = ".end of context list.";

template <class T>
class ContextList : public Context {
public:
    using cursor_t = typename UiList<T>::cursor_t;

    ContextList() = default;
    ~ContextList() override {
        clearList();
        elements.destroy();
    }

    // Nonzero: emptying the list deletes the elements.
    int ownsElements = 1;
    // Nonzero: a received element that is new is first looked up by key.
    int lookupByKey = 1;
    // Set: the list holds a reference on every element it links. Never routed.
    bool countReferences = true;

private:
    // Reads of the list in progress (they nest only through its elements);
    // the name index is built on a read's first look-up and goes when the
    // last read ends. Kept beside the flag, where it costs no room.
    unsigned short indexedReads_ = 0;

public:
    UiList<T> elements;

    // Hooks for derived lists, called as an element is linked or removed.
    virtual void actionOnInsert(T *) {}
    virtual void actionOnDelete(T *) {}

    // Appends e and leaves the caller's cursor on its link. A null e is
    // linked without hook or reference.
    void insert_last(T *e, cursor_t &c) {
        elements.insert_last(e, c);
        if (index_) index_->appended(e);
        if (!e) return;
        actionOnInsert(e);
        if (countReferences) e->get_ref(__PRETTY_FUNCTION__);
    }

    // Unlinks e (cursor rules of UiList::delete_elem) and releases it when
    // counting; never deletes it. An element that is not in the list is
    // left alone: no hook, no release of a reference the list never took.
    T *delete_elem(T *e, cursor_t &c) {
        index_.reset();
        T *removed = elements.delete_elem(e, c);
        if (removed) unlinked(removed, __PRETTY_FUNCTION__);
        return removed;
    }

    // Removes every element as delete_elem does, up to the first null
    // element pointer, then frees the remaining links.
    void destroy(cursor_t &c) {
        index_.reset();
        while (elements.firstLink() && elements.firstLink()->elem) {
            unlinked(elements.delete_first(), __PRETTY_FUNCTION__);
        }
        elements.destroy();
        c = nullptr;
    }

    // Empties the list from the head up to the first null element pointer:
    // an owning list deletes its elements, a counting one releases them.
    void clearList() {
        index_.reset();
        while (elements.firstLink() && elements.firstLink()->elem) {
            T *e = elements.delete_first();
            actionOnDelete(e);
            if (ownsElements)
                disposeOwned(e, __PRETTY_FUNCTION__);
            else if (countReferences)
                e->rel_ref(__PRETTY_FUNCTION__);
        }
    }

    // Tagged routing; reading leaves the stream's update mode as it found it,
    // so that the mode this list received does not reach the fields after it.
    int route(ZqStream &s) override {
        return ListRouting::routeKeepingUpdateMode(s, [&] {
            if (s.decoding()) {
                // Most lists read are nested ones without items: read at once.
                static constexpr ListRouting::TaggedSpecs kSpecs{
                    ZQ_ContextListLookupByKey, ZQ_ContextListOwnsElements, ZQ_ContextListUpdateMode,
                    ZQ_ContextListBody};
                int read = ListRouting::readEmptyTaggedAtOnce(s, sub_type(), kSpecs, ENDOFCONTEXTLIST,
                                                              lookupByKey, ownsElements,
                                                              [this] { clearList(); });
                if (read >= 0) return read;
            }
            return Context::route(s);
        });
    }

    int routeFastPath(ZqStream &s) override {
        if (s.encoding()) return encodeFastPath(s);
        if (s.decoding()) return decodeFastPath(s);
        return 0;
    }

    // The tagged form: [5004 look-up] 5003 owning, 5002 mode, 5001, then key
    // and element per routable element, then the terminator.
    int encode(ZqStream &s) override {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        LookupOverrideScope scope(s);
        std::vector<T *> items = routable();
        // Mostly the head, and for an empty list (most nested lists) the
        // whole list, goes in one copy; one by one only at a fragment's end.
        const ListRouting::TaggedHead head{ZQ_ContextListLookupByKey, scope.saved(),
                                           lookupByKey,               ZQ_ContextListOwnsElements,
                                           s.ownsOverride,            ownsElements,
                                           ZQ_ContextListUpdateMode,  ZQ_ContextListBody};
        if (ListRouting::writeTaggedHeadAtOnce(s, peer, head,
                                               items.empty() ? ENDOFCONTEXTLIST : nullptr)) {
            return items.empty() || writeItems(s, 1, items);
        }
        bool lookupFailed = !ListRouting::writeLookupFlagPair(
            *this, s, peer, ZQ_ContextListLookupByKey, scope.saved(), lookupByKey);
        // The flag pairs do not decide the result; only the update mode does.
        if (!(s.ownsOverride == 2 && lookupFailed)) {
            (void)ListRouting::writeFlagPair(*this, s, ZQ_ContextListOwnsElements, s.ownsOverride,
                                             ownsElements);
        }
        int result =
            ListRouting::writeModeAndBodyTags(s, ZQ_ContextListUpdateMode, ZQ_ContextListBody);
        return writeItems(s, result, items);
    }

    int decode(ZQ_Specification spec, ZqStream &s) override {
        switch (spec) {
            case ZQ_ContextListUpdateMode:
                return decodeUpdateMode(s);
            case ZQ_ContextListBody:
                return decodeBody(s, __PRETTY_FUNCTION__);
            // The flags as insert() takes them, read in place.
            case ZQ_ContextListOwnsElements:
                return ListRouting::readIntFlag(s, ownsElements);
            case ZQ_ContextListLookupByKey:
                return ListRouting::readIntFlag(s, lookupByKey);
            default:
                return Context::decode(spec, s);
        }
    }

    // The untagged form, or the older one to a peer at 199 or below.
    virtual int encodeFastPath(ZqStream &s) {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        if (peer.usesOlderForm()) return encodeFastPathToPreTessik(s);
        LookupOverrideScope scope(s);
        std::vector<T *> items = routable();
        auto writeItem = [&](T &e) { return writeUntagged(s, &e); };
        // As the tagged form: the head, or all of an empty list, in one copy.
        if (ListRouting::writeUntaggedHeadAtOnce(s, peer, scope.saved(), lookupByKey, ownsElements,
                                                 items.empty() ? ENDOFCONTEXTLIST : nullptr)) {
            return items.empty() ||
                   ListRouting::writeTerminatedItems(s, 1, items, ENDOFCONTEXTLIST, writeItem);
        }
        return ListRouting::writeTerminatedItems(s, writeUntaggedHead(s, peer, scope.saved()),
                                                 items, ENDOFCONTEXTLIST, writeItem);
    }

    // Reads either untagged form, by the peer's version.
    virtual int decodeFastPath(ZqStream &s) {
        const char *label = __PRETTY_FUNCTION__;
        IndexScope indexed(*this);
        return ListRouting::readUntaggedForm(
            s, ENDOFCONTEXTLIST,
            [&](const PeerVersion &peer) { return decodeUntaggedFlags(s, peer); },
            // A list without items (most nested lists) is read at once.
            [&](const PeerVersion &peer) {
                return ListRouting::readEmptyUntaggedAtOnce(s, peer, ENDOFCONTEXTLIST, lookupByKey,
                                                            ownsElements, [this] { clearList(); });
            },
            [this] { clearList(); },
            [&](Element &key, int subType, int mode) {
                return decodeUntaggedElement(s, key, subType, mode, label);
            });
    }

    // The older untagged form: [look-up] owning, mode, count, then key,
    // sub-type and element per routable element; no terminator.
    virtual int encodeFastPathToPreTessik(ZqStream &s) {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        LookupOverrideScope scope(s);
        return ListRouting::writeCountedItems(s, writeUntaggedHead(s, peer, scope.saved()),
                                              routable(),
                                              [&](T &e) { return writeUntagged(s, &e); });
    }

    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override {
        switch (spec) {
            case ZQ_ContextListOwnsElements:
                return Element::allocate_int(ownsElements);
            case ZQ_ContextListLookupByKey:
                return Element::allocate_int(lookupByKey);
            default:
                dprintfx(0x81, 32, 8, "%s: 7628-591 %s (%d) not recognized by fetch()\n",
                         programName(), specification_name(spec), static_cast<int>(spec));
                return nullptr;
        }
    }

    int insert(ZQ_Specification spec, Element *v) override {
        ElementHolder value(v);
        switch (spec) {
            case ZQ_ContextListOwnsElements:
                if (v) v->to_int(ownsElements);
                return 1;
            case ZQ_ContextListLookupByKey:
                if (v) v->to_int(lookupByKey);
                return 1;
            case ZQ_ContextListBody:
                zqAssertFailed("the list body is read only through decode()", __FILE__, __LINE__);
            default:
                fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec),
                        static_cast<int>(spec), __PRETTY_FUNCTION__);
                dprintfx(0x81, 32, 9, "%s: 7628-592 %s (%d) not recognized by insert()\n",
                         programName(), specification_name(spec), static_cast<int>(spec));
                return 1;
        }
    }

private:
    static constexpr bool hasKeyText() { return ListRouting::hasKeyText<T>(); }

    // e's key in the element form: a string key from keyText() is written
    // as its element would be, without one made for it.
    static int writeKeyOf(ZqStream &s, T &e) {
        if constexpr (hasKeyText()) {
            const string &text = e.keyText();
            int code = ZQ_TYPE_STRING;
            return s.route(code) && s.putText(text.c_str(), static_cast<u_int>(text.length()));
        }
        return ListRouting::writeKey(s, e.key());
    }

    // The items of the tagged form, each key and element, then the
    // terminator; nothing after a head that failed.
    int writeItems(ZqStream &s, int headOk, const std::vector<T *> &items) {
        return ListRouting::writeTerminatedItems(s, headOk, items, ENDOFCONTEXTLIST, [&](T &e) {
            if (!writeKeyOf(s, e)) return 0;
            e.contextReadLock(&s);
            int ok = e.route(s);
            e.contextUnLock(&s);
            return ok;
        });
    }

    // The elements a writer sends: those whose enableRoute() is nonzero, up
    // to the first link without an element.
    std::vector<T *> routable() {
        std::vector<T *> out;
        out.reserve(static_cast<size_t>(elements.count()));
        for (UiLink<T> *link = elements.firstLink(); link && link->elem; link = link->next) {
            if (link->elem->enableRoute()) out.push_back(link->elem);
        }
        return out;
    }

    void unlinked(T *e, const char *label) {
        actionOnDelete(e);
        if (countReferences) e->rel_ref(label);
    }

    // An owned element that other holders still reference is not deleted
    // under them (the owning flag comes from the sender): the list gives up
    // its own reference and leaves the element to them.
    void disposeOwned(T *e, const char *label) {
        int ours = countReferences ? 1 : 0;
        if (e->refCount() > ours) {
            if (countReferences) e->rel_ref(label);
            return;
        }
        delete e;
    }

    // The element a received key names: the first in the list, up to the
    // first link without an element, that matches it; place is its place.
    T *findMatch(Element &key, uint32_t &place) {
        if constexpr (kIndexed) {
            if (indexedReads_) {
                // Only a string key can match (see kMatchesByName).
                if (key.type() != ZQ_TYPE_STRING) return nullptr;
                if (!index_) {
                    index_ = std::make_unique<ReadIndex>();
                    index_->build(elements);
                }
                return index_->find(static_cast<StringElement &>(key).value, place);
            }
        }
        for (UiLink<T> *link = elements.firstLink(); link && link->elem; link = link->next) {
            if (link->elem->matches(&key)) return link->elem;
        }
        return nullptr;
    }

    static constexpr bool matchesByName() {
        if constexpr (requires { T::kMatchesByName; })
            return T::kMatchesByName;
        else
            return false;
    }
    static constexpr bool kIndexed = matchesByName();

    // What the index sees of an element: the walk stops at the first link
    // without one; only shared objects, which T::locate finds, can be
    // linked twice, and then their first place counts.
    struct ElementEntry {
        static bool stopsWalk(T *e) { return !e; }
        static T *shared(T *e) { return e; }
        static constexpr bool kShared = LocatableByKey<T>;
        static bool get(T *e, std::string &held, std::string_view &name) {
            return ListRouting::nameOf(e, held, name);
        }
    };
    using ReadIndex = ListReadIndex<T, ElementEntry>;

    // One read of the list: look-ups may use the index while it lasts. A
    // list that is never searched (most nested lists) makes no index.
    class IndexScope {
      public:
        explicit IndexScope(ContextList &list) : list_(list) {
            if constexpr (kIndexed) ++list_.indexedReads_;
        }
        ~IndexScope() {
            if constexpr (kIndexed)
                if (--list_.indexedReads_ == 0) list_.index_.reset();
        }
        IndexScope(const IndexScope &) = delete;
        IndexScope &operator=(const IndexScope &) = delete;

      private:
        ContextList &list_;
    };

    // The place of target, just linked for a key, when the read is indexed.
    uint32_t placeOfNew() const { return index_ ? index_->lastAppended() : 0; }
    void reindex(T *e, uint32_t place) {
        if (index_ && e) index_->readded(e, place);
    }

    std::unique_ptr<ReadIndex> index_;

    // The tagged reader's look-up for a key without a match: locate when the
    // list looks up by key, allocate when it does not, where T has them. A
    // located object is linked with the list's reference only.
    T *linkNewForKey(Element &key, const char *label) {
        cursor_t c = ListRouting::linkForKey<T>(*this, key, label);
        return c ? c->elem : nullptr;
    }

    int decodeUpdateMode(ZqStream &s) {
        return ListRouting::readUpdateMode(s, [this] { clearList(); });
    }

    int decodeBody(ZqStream &s, const char *label) {
        IndexScope indexed(*this);
        return ListRouting::readTaggedBody(s, ENDOFCONTEXTLIST, [&](Element &key, int mode) {
            uint32_t place = 0;
            T *target = (mode == 1 || mode == 2) ? findMatch(key, place) : nullptr;
            if (!target && mode != 2) {
                target = linkNewForKey(key, label);
                place = placeOfNew();
            }
            int ok = decodeTaggedElement(s, target, mode);
            reindex(target, place);
            return ok;
        });
    }

    // Reads one element into target, or into one the stream creates, which
    // is linked (dropped in mode 2). A created element that is not a T fails.
    int decodeTaggedElement(ZqStream &s, T *target, int mode) {
        Element *read = target;
        if (!Element::route_decode(s, read)) return 0;
        if (target) return 1;
        T *created = asElementType(read);
        if (!created || mode == 2) {
            read->deallocate();
            return created != nullptr;
        }
        cursor_t c = nullptr;
        insert_last(created, c);
        return 1;
    }

    // e as a T, or null: most received elements are exactly a T, which a
    // comparison of types shows without a search of the class tree.
    static T *asElementType(Element *e) {
        if (e && typeid(*e) == typeid(T)) return static_cast<T *>(e);
        return dynamic_cast<T *>(e);
    }

    // A peer at 99 or below sends no look-up value, so none is read from it.
    int decodeUntaggedFlags(ZqStream &s, const PeerVersion &peer) {
        if (!peer.sendsNoLookupValue() && !s.route(lookupByKey)) return 0;
        return s.route(ownsElements);
    }

    int decodeUntaggedElement(ZqStream &s, Element &key, int subType, int mode, const char *label) {
        uint32_t place = 0;
        T *target = (mode == 1 || mode == 2) ? findMatch(key, place) : nullptr;
        if (!target && mode != 2 && lookupByKey) {
            target = linkNewForKey(key, label);
            place = placeOfNew();
        }
        if (target) {
            int ok = target->routeFastPath(s);
            reindex(target, place);
            return ok;
        }
        Context *made = Context::allocate_context(subType);
        T *created = asElementType(made);
        if (!created) {
            if (made) made->deallocate();
            return 0;
        }
        int ok = created->routeFastPath(s);
        if (!ok || mode == 2) {
            created->deallocate();
            return ok;
        }
        cursor_t c = nullptr;
        insert_last(created, c);
        return 1;
    }

    // [look-up] owning, mode: the head of both untagged forms.
    int writeUntaggedHead(ZqStream &s, const PeerVersion &peer, int lookupOverride) {
        return ListRouting::writeLookupFlag(s, peer, lookupOverride, lookupByKey) &&
               ListRouting::writeInt(s, flagValueToSend(s.ownsOverride, ownsElements)) &&
               ListRouting::writeInt(s, s.updateMode);
    }

    int writeUntagged(ZqStream &s, T *e) {
        if (!writeKeyOf(s, *e)) return 0;
        if (!ListRouting::writeInt(s, e->sub_type())) return 0;
        e->contextReadLock(&s);
        int ok = e->routeFastPath(s);
        e->contextUnLock(&s);
        return ok;
    }
};
