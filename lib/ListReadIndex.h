// ListReadIndex<E, Entry>: the names of a list's entries while the list is
// read, each entry found where a walk of the list finds it. Both kinds of
// list use it: a context list's entries are its elements, an attributed
// list's are its associations.
//
// Entry says what the walk sees of an entry:
//   static bool stopsWalk(E *)  true for the entry a walk stops at (from
//                               there on nothing is found, so nothing from
//                               there on is indexed);
//   static Shared *shared(E *)  the object an entry stands for, which
//                               can stand in more than one entry;
//   static constexpr bool kShared  whether it can at all (objects that a
//                               reader finds by key); then the first entry
//                               of an object stands for it;
//   static bool get(E *, std::string &held, std::string_view &name)
//                               the entry's name now (see NameIndex).
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "lib/NameIndex.h"
#include "lib/UiList.h"

template <class E, class Entry>
class ListReadIndex {
public:
    void build(UiList<E> &list) {
        names_.reserve(static_cast<size_t>(list.count()));
        for (UiLink<E> *link = list.firstLink(); link; link = link->next)
            if (!appended(link->elem)) return;
    }

    // Indexes e in its place at the list's end; false once the walk stops
    // before it.
    bool appended(E *e) {
        const uint32_t place = next_++;
        if (stopAt_ == kNoStop && Entry::stopsWalk(e)) stopAt_ = place;
        lastAppended_ = place;
        if (place >= stopAt_) return false;
        Placed first{place, e};
        if constexpr (Entry::kShared) first = firstOf_.try_emplace(Entry::shared(e), first).first->second;
        names_.add(first.entry, first.place);
        return true;
    }

    // The place of the entry appended last.
    uint32_t lastAppended() const { return lastAppended_; }

    // The first entry, in the walk's order, named name now, and its place.
    E *find(std::string_view name, uint32_t &place) { return names_.find(name, place); }

    // The object of e, at place, was read: the first entry of the object
    // is indexed under the name the read left it.
    void readded(E *e, uint32_t place) {
        Placed first{place, e};
        if constexpr (Entry::kShared) {
            auto at = firstOf_.find(Entry::shared(e));
            if (at != firstOf_.end()) first = at->second;
        }
        if (first.place < stopAt_) names_.add(first.entry, first.place);
    }

private:
    static constexpr uint32_t kNoStop = UINT32_MAX;
    struct Placed {
        uint32_t place;
        E *entry;
    };
    NameIndex<E, Entry> names_;
    uint32_t next_ = 0;
    uint32_t stopAt_ = kNoStop;
    uint32_t lastAppended_ = 0;
    struct NoPlaces {};
    using SharedKey = std::conditional_t<Entry::kShared, decltype(Entry::shared(nullptr)), void *>;
    std::conditional_t<Entry::kShared, std::unordered_map<SharedKey, Placed>, NoPlaces> firstOf_;
};
