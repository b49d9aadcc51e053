// CountedList<T>: the parts a model object is made of (a step's nodes, a
// node's tasks), each held with one reference, in order. It travels as an
// XDR int count followed by the parts: in the element form (type code and
// tagged body) or, in the untagged form, each part's untagged body. A
// writer sends only the parts the routing transaction admits (RouteFilter.h)
// and counts only those. Reading replaces what the list held; a count
// outside 0..kMaxCount, a part of another type or a short stream fails.
#pragma once

#include <vector>

#include "lib/UiList.h"
#include "runtime/model/Context.h"
#include "runtime/model/RouteFilter.h"
#include "runtime/stream/ZqStream.h"

template <class T>
class CountedList {
  public:
    static constexpr int kMaxCount = 1 << 16;

    CountedList() = default;
    ~CountedList() { clear(); }
    CountedList(const CountedList &) = delete;
    CountedList &operator=(const CountedList &) = delete;

    void append(T *part) {
        if (!part) return;
        part->get_ref(kLabel);
        parts_.insert_last(part);
    }
    void clear() {
        while (T *part = parts_.delete_first()) part->rel_ref(kLabel);
    }
    int count() const { return parts_.count(); }
    // The parts in order over the caller's cursor (null starts a walk).
    T *next(typename UiList<T>::cursor_t &cursor) const { return parts_.next(cursor); }
    T *first() const { return parts_.firstLink() ? parts_.firstLink()->elem : nullptr; }

    int route(ZqStream &s) {
        return routeParts(
            s, [&s](T *part) { return part->route(s); },
            [&s]() -> T * {
                Element *read = nullptr;
                if (!Element::route_decode(s, read)) return nullptr;
                T *part = dynamic_cast<T *>(read);
                if (!part) {
                    read->deallocate();
                    return nullptr;
                }
                part->get_ref(kLabel);
                return part;
            });
    }

    int routeFastPath(ZqStream &s) {
        return routeParts(
            s, [&s](T *part) { return part->routeFastPath(s); },
            [&s]() -> T * {
                T *part = new T();
                part->get_ref(kLabel);
                if (!part->routeFastPath(s)) {
                    part->rel_ref(kLabel);
                    return nullptr;
                }
                return part;
            });
    }

  private:
    static constexpr const char *kLabel = "CountedList";

    std::vector<T *> admitted() const {
        std::vector<T *> out;
        typename UiList<T>::cursor_t cursor = nullptr;
        while (T *part = parts_.next(cursor))
            if (routeAdmits(part)) out.push_back(part);
        return out;
    }

    // The count and then the parts: each admitted part written by send, or
    // (reading) the count's parts each made by read, which answers a part
    // holding the list's reference or null when the stream fails.
    template <class Send, class Read>
    int routeParts(ZqStream &s, Send send, Read read) {
        if (s.encoding()) {
            std::vector<T *> sent = admitted();
            int n = static_cast<int>(sent.size());
            if (!routeCount(s, n)) return 0;
            for (T *part : sent)
                if (!send(part)) return 0;
            return 1;
        }
        int n = parts_.count();
        if (!routeCount(s, n)) return 0;
        if (!s.decoding()) return 1;
        clear();
        for (int i = 0; i < n; ++i) {
            T *part = read();
            if (!part) return 0;
            parts_.insert_last(part);
        }
        return 1;
    }

    static int routeCount(ZqStream &s, int &n) {
        if (!s.route(n)) return 0;
        return !s.decoding() || (n >= 0 && n <= kMaxCount);
    }

    UiList<T> parts_;
};

// Writes the tag and then the list's counted form; the readers' decode
// slots read the list back with CountedList::route.
template <class T>
int encodeCountedList(ZqStream &s, ZQ_Specification tag, CountedList<T> &list) {
    int code = tag;
    return s.route(code) && list.route(s);
}
