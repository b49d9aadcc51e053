// NameIndex<E, NameOf>: the names of a list's elements while the list is
// read, to find a received key where a walk of the list finds it: the
// element that comes first in the list among those that have that name now.
//
// One slot per distinct name, found through an open-addressed table of
// small buckets by a keyed hash of the name (a sender cannot choose names
// that fall into one run of buckets); the slot keeps the name's text and the places in the list of the
// elements indexed under it, smallest first. An element whose name a read
// changed is indexed again under the new name; its entry under the old one
// is dropped when a look-up meets it. So each entry is made and dropped
// once, however names repeat or change, and no look-up walks the list.
//
// NameOf::get(E *, std::string &held, std::string_view &name) gives an
// element's name now (held keeps a text made for it); false when it has no
// name, and such an element is not indexed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ListRouting {
// A hash of name under a key drawn at random once per process.
uint64_t keyedNameHash(std::string_view name);
}  // namespace ListRouting

template <class E, class NameOf>
class NameIndex {
public:
    // Indexes e, whose first place in the list is place, under its name now.
    void add(E *e, uint32_t place) {
        std::string held;
        std::string_view name;
        if (!NameOf::get(e, held, name)) return;
        push(slotFor(name), Entry{place, e});
    }

    // Room for names names without a rehash, in an index still empty.
    void reserve(size_t names) {
        if (!slots_.empty()) return;
        size_t size = 64;
        while (size < names * 2) size *= 2;
        buckets_.assign(size, Bucket{});
        mask_ = size - 1;
        slots_.reserve(names);
    }

    // The element with that name that comes first in the list, and its
    // place; null when none indexed has that name now.
    E *find(std::string_view name, uint32_t &place) {
        // An element made for a key not found is mostly added under it next.
        asked_.assign(name);
        askedHash_ = ListRouting::keyedNameHash(name);
        hasAsked_ = true;
        Slot *slot = existing(name, askedHash_);
        Entry top{0, nullptr};
        if (!slot || !firstNamed(*slot, name, top)) return nullptr;
        place = top.place;
        return top.element;
    }

private:
    struct Entry {
        uint32_t place;
        E *element;
        bool operator==(const Entry &) const = default;
    };
    // The entries of a name held by more than one element. Places that come
    // in order, rising or falling, stay a run taken from its front end;
    // others turn it into a heap, smallest place first.
    class Entries {
      public:
        bool empty() const { return items_.size() == head_; }
        const Entry &front() const {
            switch (order_) {
                case Order::Rising: return items_[head_];
                case Order::Falling: return items_.back();
                case Order::Heap: break;
            }
            return items_.front();
        }
        void pop() {
            switch (order_) {
                case Order::Rising: ++head_; break;
                case Order::Falling: items_.pop_back(); break;
                case Order::Heap:
                    std::pop_heap(items_.begin(), items_.end(), Later{});
                    items_.pop_back();
                    break;
            }
            if (empty()) {
                items_.clear();
                head_ = 0;
                order_ = Order::Rising;
            }
        }
        void push(const Entry &entry) {
            if (empty()) {
                items_.push_back(entry);
                return;
            }
            const uint32_t first = front().place;
            if (items_.size() - head_ == 1) order_ = entry.place >= first ? Order::Rising : Order::Falling;
            switch (order_) {
                case Order::Rising:
                    if (entry.place >= items_.back().place) {
                        items_.push_back(entry);
                        return;
                    }
                    break;
                case Order::Falling:
                    if (entry.place <= first) {
                        items_.push_back(entry);
                        return;
                    }
                    break;
                case Order::Heap:
                    items_.push_back(entry);
                    std::push_heap(items_.begin(), items_.end(), Later{});
                    return;
            }
            items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
            order_ = Order::Heap;
            items_.push_back(entry);
            std::make_heap(items_.begin(), items_.end(), Later{});
        }

      private:
        enum class Order : uint8_t { Rising, Falling, Heap };
        struct Later {
            bool operator()(const Entry &a, const Entry &b) const { return a.place > b.place; }
        };
        std::vector<Entry> items_;
        size_t head_ = 0;
        Order order_ = Order::Rising;
    };
    // A distinct name and its entries: one in place (element, place), or
    // more (more - 1 in many_). In the order the names came.
    struct Slot {
        E *element = nullptr;
        uint32_t place = 0;
        uint32_t nameAt = 0;
        uint32_t nameLength = 0;
        uint32_t more = 0;
        Entry one() const { return Entry{place, element}; }
    };
    // The table finds a name's slot: the low half of the name's hash and
    // the slot's number plus one (0: free). Eight bytes, so that probing
    // and growing touch only the table.
    struct Bucket {
        uint32_t hash = 0;
        uint32_t slot = 0;
    };

    std::string_view nameOf(const Slot &slot) const {
        return std::string_view(texts_.data() + slot.nameAt, slot.nameLength);
    }
    static bool named(E *e, std::string_view name) {
        std::string held;
        std::string_view now;
        return NameOf::get(e, held, now) && now == name;
    }

    // The slot's first entry whose element still has the slot's name; the
    // ones before it, renamed since, are dropped.
    bool firstNamed(Slot &slot, std::string_view name, Entry &first) {
        if (!slot.more) {
            if (slot.element && named(slot.element, name)) {
                first = slot.one();
                return true;
            }
            slot.element = nullptr;
            return false;
        }
        Entries &entries = many_[slot.more - 1];
        while (!entries.empty()) {
            if (named(entries.front().element, name)) {
                first = entries.front();
                return true;
            }
            entries.pop();
        }
        return false;
    }

    void push(Slot &slot, const Entry &entry) {
        if (!slot.more) {
            if (!slot.element || slot.one() == entry) {
                slot.element = entry.element;
                slot.place = entry.place;
                return;
            }
            many_.emplace_back().push(slot.one());
            slot.more = static_cast<uint32_t>(many_.size());
        }
        Entries &entries = many_[slot.more - 1];
        // An element read again under the name it had is there already.
        if (!entries.empty() && entries.front() == entry) return;
        entries.push(entry);
    }

    Slot *existing(std::string_view name, uint64_t hash) {
        if (buckets_.empty()) return nullptr;
        const uint32_t low = static_cast<uint32_t>(hash);
        for (size_t at = low & mask_;; at = (at + 1) & mask_) {
            const Bucket &bucket = buckets_[at];
            if (!bucket.slot) return nullptr;
            Slot &slot = slots_[bucket.slot - 1];
            if (bucket.hash == low && nameOf(slot) == name) return &slot;
        }
    }

    Slot &slotFor(std::string_view name) {
        const uint64_t hash = hasAsked_ && name == asked_ ? askedHash_ : ListRouting::keyedNameHash(name);
        if (Slot *slot = existing(name, hash)) return *slot;
        if ((slots_.size() + 1) * 2 > buckets_.size()) grow();
        Slot &fresh = slots_.emplace_back();
        fresh.nameAt = static_cast<uint32_t>(texts_.size());
        fresh.nameLength = static_cast<uint32_t>(name.size());
        texts_.append(name);
        place(Bucket{static_cast<uint32_t>(hash), static_cast<uint32_t>(slots_.size())});
        return fresh;
    }
    void place(const Bucket &bucket) {
        size_t at = bucket.hash & mask_;
        while (buckets_[at].slot) at = (at + 1) & mask_;
        buckets_[at] = bucket;
    }
    void grow() {
        std::vector<Bucket> old;
        old.swap(buckets_);
        // Four times the room while small: fewer moves of what is in.
        buckets_.assign(old.empty() ? 64 : old.size() * (old.size() < 65536 ? 4 : 2), Bucket{});
        mask_ = buckets_.size() - 1;
        for (const Bucket &bucket : old)
            if (bucket.slot) place(bucket);
    }

    std::vector<Bucket> buckets_;
    size_t mask_ = 0;
    std::vector<Slot> slots_;
    std::string texts_;
    std::vector<Entries> many_;
    // The name the last look-up asked for, and its hash.
    std::string asked_;
    uint64_t askedHash_ = 0;
    bool hasAsked_ = false;
};
