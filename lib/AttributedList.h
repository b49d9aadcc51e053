// AttributedList<O,A>: a routable list of associations, each pairing a
// shared object O (a machine, a cluster) with an attribute A that belongs to
// the association (the step's status on that machine). Every association
// holds one reference on its object and one on its attribute. The list
// travels in the same three forms as ContextList and merges what it reads
// by the update mode sent with it, but it never adds an object the stream
// creates: a new object is found with O::locate or made with O::allocate,
// and the reading fails when that yields none.
//
// An O that declares kMatchesByName true promises that matches(k) holds
// exactly when k is a string key whose text is the text of its own key():
// reading such a list finds each received key in an index of the names
// (NameIndex) rather than by a walk of the list, with the same result.
//
// AttributedSet<O,A> is the same list under another name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/ListReadIndex.h"
#include "lib/ListRouting.h"
#include "lib/UiList.h"
#include "runtime/base/Log.h"
#include "runtime/model/Context.h"
#include "runtime/stream/ZqStream.h"

inline constexpr char ENDOFATTRIBUTEDLIST[] = ".end of attributed list.";

template <class O, class A>
class AttributedList : public Context {
public:
    class AttributedAssociation {
    public:
        // With a new default attribute.
        explicit AttributedAssociation(O *o) : object(o), attribute(new A()) {
            attribute->get_ref(__PRETTY_FUNCTION__);
            if (object) object->get_ref(__PRETTY_FUNCTION__);
        }
        // With the holder's own attribute.
        AttributedAssociation(O *o, A *a) : object(o), attribute(a) {
            if (attribute) attribute->get_ref(__PRETTY_FUNCTION__);
            if (object) object->get_ref(__PRETTY_FUNCTION__);
        }
        ~AttributedAssociation() {
            if (attribute) attribute->rel_ref(__PRETTY_FUNCTION__);
            if (object) object->rel_ref(__PRETTY_FUNCTION__);
        }
        AttributedAssociation(const AttributedAssociation &) = delete;
        AttributedAssociation &operator=(const AttributedAssociation &) = delete;

        O *object;
        A *attribute;
    };

    using cursor_t = typename UiList<AttributedAssociation>::cursor_t;

    AttributedList() = default;
    ~AttributedList() override {
        clearList();
        associations.destroy();
    }

    // Nonzero: a received object that is new is found with O::locate;
    // zero: it is made with O::allocate.
    int lookupByKey = 1;
    UiList<AttributedAssociation> associations;

    // Searches for o's association from the caller's cursor (the head when
    // the cursor is null or on a link without an association), wrapping past
    // the tail. Found: 1 with the cursor on it; else 0 with the cursor back
    // on the starting link.
    int find(O *o, cursor_t &c) {
        UiLink<AttributedAssociation> *start = (c && c->elem) ? c : associations.firstLink();
        if (!start) return 0;
        UiLink<AttributedAssociation> *link = start;
        do {
            if (link->elem && link->elem->object == o) {
                c = link;
                return 1;
            }
            link = link->next ? link->next : associations.firstLink();
        } while (link != start);
        c = start;
        return 0;
    }

    // Appends an association for o with a new default attribute; the caller's
    // cursor is left on its link, which is returned.
    UiLink<AttributedAssociation> *insert_last(O *o, cursor_t &c) {
        associations.insert_last(new AttributedAssociation(o), c);
        return c;
    }

    // Releases every association's attribute and object and deletes it.
    void clearList() {
        index_.reset();
        while (associations.firstLink()) delete associations.delete_first();
    }

    int route(ZqStream &s) override {
        return ListRouting::routeKeepingUpdateMode(s, [&] { return Context::route(s); });
    }

    int routeFastPath(ZqStream &s) override {
        if (s.encoding()) return encodeFastPath(s);
        if (s.decoding()) return decodeFastPath(s);
        return 0;
    }

    // The tagged form: [2003 look-up] 2002 mode, 2001, then key, object and
    // attribute per routable association, then the terminator.
    int encode(ZqStream &s) override {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        LookupOverrideScope scope(s);
        // The look-up pair does not decide the result.
        (void)ListRouting::writeLookupFlagPair(*this, s, peer, ZQ_AttributedListLookupByKey,
                                               scope.saved(), lookupByKey);
        int result = ListRouting::writeModeAndBodyTags(s, ZQ_AttributedListUpdateMode,
                                                       ZQ_AttributedListBody);
        return ListRouting::writeTerminatedItems(
            s, result, routable(), ENDOFATTRIBUTEDLIST, [&](AttributedAssociation &a) {
                return ListRouting::writeKey(s, a.object->key()) && a.object->route(s) &&
                       (!a.attribute || a.attribute->route(s));
            });
    }

    int decode(ZQ_Specification spec, ZqStream &s) override {
        switch (spec) {
            case ZQ_AttributedListUpdateMode:
                return decodeUpdateMode(s);
            case ZQ_AttributedListBody:
                return decodeBody(s, __PRETTY_FUNCTION__);
            default:
                return Context::decode(spec, s);
        }
    }

    // The untagged form, or the older one to a peer at 199 or below.
    int encodeFastPath(ZqStream &s) {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        if (peer.usesOlderForm()) return encodeFastPathToPreTessik(s);
        LookupOverrideScope scope(s);
        return ListRouting::writeTerminatedItems(
            s, writeUntaggedHead(s, peer, scope.saved()), routable(), ENDOFATTRIBUTEDLIST,
            [&](AttributedAssociation &a) { return writeUntagged(s, a); });
    }

    // The older untagged form: [look-up] mode, count, then key, sub-type,
    // object and attribute per routable association; no terminator.
    int encodeFastPathToPreTessik(ZqStream &s) {
        OuterListScope outer;
        const PeerVersion &peer = outer.peer();
        LookupOverrideScope scope(s);
        return ListRouting::writeCountedItems(
            s, writeUntaggedHead(s, peer, scope.saved()), routable(),
            [&](AttributedAssociation &a) { return writeUntagged(s, a); });
    }

    // Reads either untagged form, by the peer's version.
    int decodeFastPath(ZqStream &s) {
        const char *label = __PRETTY_FUNCTION__;
        IndexScope indexed(*this);
        return ListRouting::readUntaggedForm(
            s, ENDOFATTRIBUTEDLIST,
            // A peer at 99 or below sends no look-up value, so none is read from it.
            [&](const PeerVersion &peer) {
                return peer.sendsNoLookupValue() || s.route(lookupByKey);
            },
            [](const PeerVersion &) { return -1; },
            [this] { clearList(); },
            // The sub-type is carried for the older readers; not needed here.
            [&](Element &key, int, int mode) { return decodeUntaggedEntry(s, key, mode, label); });
    }

    using Context::fetch;
    Element *fetch(ZQ_Specification spec) override {
        if (spec == ZQ_AttributedListLookupByKey) return Element::allocate_int(lookupByKey);
        dprintfx(0x20082, 31, 3, "%1$s: %2$s does not recognize specification %3$s(%4$ld)\n",
                 programName(), __PRETTY_FUNCTION__, specification_name(spec),
                 static_cast<long>(spec));
        dprintfx(0x20082, 31, 4,
                 "%1$s: 7628-568 %2$s is returning a NULL element for specification %3$s(%4$ld)\n",
                 programName(), __PRETTY_FUNCTION__, specification_name(spec),
                 static_cast<long>(spec));
        return nullptr;
    }

    int insert(ZQ_Specification spec, Element *v) override {
        ElementHolder value(v);
        if (spec == ZQ_AttributedListLookupByKey && v) v->to_int(lookupByKey);
        return 1;
    }

private:
    // The associations a writer sends: those whose object's enableRoute() is
    // exactly 1, up to the first link without an association or object.
    std::vector<AttributedAssociation *> routable() {
        std::vector<AttributedAssociation *> out;
        for (UiLink<AttributedAssociation> *link = associations.firstLink();
             link && link->elem && link->elem->object; link = link->next) {
            if (link->elem->object->enableRoute() == 1) out.push_back(link->elem);
        }
        return out;
    }

    // The association a received key names: the first one, in the walk's
    // order, whose object matches it; place is its place.
    AttributedAssociation *findMatch(Element &key, uint32_t &place) {
        if constexpr (kIndexed) {
            if (indexedReads_) {
                // Only a string key can match (see kMatchesByName).
                if (key.type() != ZQ_TYPE_STRING) return nullptr;
                if (!index_) {
                    index_ = std::make_unique<ReadIndex>();
                    index_->build(associations);
                }
                return index_->find(static_cast<StringElement &>(key).value, place);
            }
        }
        for (UiLink<AttributedAssociation> *link = associations.firstLink();
             link && link->elem && link->elem->object; link = link->next) {
            if (link->elem->object->matches(&key)) return link->elem;
        }
        return nullptr;
    }

    static constexpr bool matchesByName() {
        if constexpr (requires { O::kMatchesByName; })
            return O::kMatchesByName;
        else
            return false;
    }
    static constexpr bool kIndexed = matchesByName();

    // What the index sees of an association: the walk stops at the first
    // link without an association or object; a shared object can be in
    // more than one association, and its first one stands for it.
    struct AssociationEntry {
        static bool stopsWalk(AttributedAssociation *a) { return !a || !a->object; }
        static O *shared(AttributedAssociation *a) { return a->object; }
        static constexpr bool kShared = LocatableByKey<O>;
        // An association's name now: its object's.
        static bool get(AttributedAssociation *a, std::string &held, std::string_view &name) {
            return ListRouting::nameOf(a->object, held, name);
        }
    };
    using ReadIndex = ListReadIndex<AttributedAssociation, AssociationEntry>;

    // One read of the list: look-ups use the index while it lasts, built on
    // the read's first look-up.
    class IndexScope {
      public:
        explicit IndexScope(AttributedList &list) : list_(list) {
            if constexpr (kIndexed) ++list_.indexedReads_;
        }
        ~IndexScope() {
            if constexpr (kIndexed)
                if (--list_.indexedReads_ == 0) list_.index_.reset();
        }
        IndexScope(const IndexScope &) = delete;
        IndexScope &operator=(const IndexScope &) = delete;

      private:
        AttributedList &list_;
    };

    // After the object of target, found at place, was read: indexed under
    // the name the read left it.
    void objectRead(AttributedAssociation &target, uint32_t place) {
        if (index_) index_->readded(&target, place);
    }

    unsigned indexedReads_ = 0;
    std::unique_ptr<ReadIndex> index_;

    // The object for a key without a match: located when the list looks up
    // by key, allocated when it does not (where O can); null when neither
    // yields one. The association keeps the only reference the list adds.
    // place is the new association's place in the list.
    AttributedAssociation *addForKey(Element &key, const char *label, uint32_t &place) {
        cursor_t c = ListRouting::linkForKey<O>(*this, key, label);
        if (!c) return nullptr;
        if (index_) {
            index_->appended(c->elem);
            place = index_->lastAppended();
        }
        return c->elem;
    }

    int decodeUpdateMode(ZqStream &s) {
        return ListRouting::readUpdateMode(s, [this] { clearList(); });
    }

    int decodeBody(ZqStream &s, const char *label) {
        IndexScope indexed(*this);
        return ListRouting::readTaggedBody(s, ENDOFATTRIBUTEDLIST, [&](Element &key, int mode) {
            uint32_t place = 0;
            AttributedAssociation *target =
                (mode == 1 || mode == 2) ? findMatch(key, place) : nullptr;
            if (!target && mode == 2)
                return decodeTaggedInto(s, nullptr) && decodeTaggedInto(s, nullptr) ? 1 : 0;
            if (!target) target = addForKey(key, label, place);
            return target && decodeTaggedPair(s, *target, place) ? 1 : 0;
        });
    }

    // Reads the object and then the attribute, each into the association's
    // own or, when it has none, into one created from the stream and dropped.
    int decodeTaggedPair(ZqStream &s, AttributedAssociation &a, uint32_t place) {
        if (!decodeTaggedInto(s, a.object)) return 0;
        objectRead(a, place);
        return decodeTaggedInto(s, a.attribute);
    }

    static int decodeTaggedInto(ZqStream &s, Element *into) {
        Element *read = into;
        if (!Element::route_decode(s, read)) return 0;
        if (!into) read->deallocate();
        return 1;
    }

    int decodeUntaggedEntry(ZqStream &s, Element &key, int mode, const char *label) {
        uint32_t place = 0;
        AttributedAssociation *target = (mode == 1 || mode == 2) ? findMatch(key, place) : nullptr;
        if (!target && mode == 2) {
            std::unique_ptr<O> object(new O());
            if (!object->routeFastPath(s)) return 0;
            std::unique_ptr<A> attribute(new A());
            return attribute->routeFastPath(s);
        }
        if (!target) target = addForKey(key, label, place);
        if (!target) return 0;
        if (!target->object->routeFastPath(s)) return 0;
        objectRead(*target, place);
        if (target->attribute) return target->attribute->routeFastPath(s);
        // A holder's association without an attribute still reads the one
        // the sender sent, as the tagged reader does.
        std::unique_ptr<A> attribute(new A());
        return attribute->routeFastPath(s);
    }

    // [look-up] mode: the head of both untagged forms.
    int writeUntaggedHead(ZqStream &s, const PeerVersion &peer, int lookupOverride) {
        return ListRouting::writeLookupFlag(s, peer, lookupOverride, lookupByKey) &&
               ListRouting::writeInt(s, s.updateMode);
    }

    static int writeUntagged(ZqStream &s, AttributedAssociation &a) {
        if (!ListRouting::writeKey(s, a.object->key())) return 0;
        if (!ListRouting::writeInt(s, a.object->sub_type())) return 0;
        if (!a.object->routeFastPath(s)) return 0;
        return !a.attribute || a.attribute->routeFastPath(s);
    }
};

template <class O, class A>
class AttributedSet : public AttributedList<O, A> {
public:
    AttributedSet() = default;
    ~AttributedSet() override = default;
};
