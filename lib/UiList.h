// UiList<T>: a doubly linked list of element pointers with a cursor of its
// own. The list owns its links and never the elements. Operations that take
// a caller's cursor (a link pointer the caller keeps) let several walks run
// over one list at once.
//
// The links come from a store each thread keeps (takeLink, giveLink): free
// links carved from blocks, without an allocator's header each; a link
// given back goes to the store of the thread that gives it. Under the
// address sanitizer each link is its own allocation, so that a link used
// after it was freed is caught.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

#if defined(__SANITIZE_ADDRESS__)
#define TARVEX_LINKS_OF_THEIR_OWN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEX_LINKS_OF_THEIR_OWN 1
#endif
#endif

namespace ui_list {
inline constexpr size_t kLinkSize = 3 * sizeof(void *);
// A free link of kLinkSize bytes from this thread's store, and back.
void *takeLink();
void giveLink(void *link);
// The free links the shared store holds (of no thread's store).
size_t sharedLinks();
}  // namespace ui_list

template <class T>
struct UiLink {
    UiLink *next = nullptr;
    UiLink *prev = nullptr;
    T *elem = nullptr;
};

template <class T>
class UiList {
public:
    using cursor_t = UiLink<T> *;

    UiList() = default;
    virtual ~UiList() { destroy(); }
    UiList(const UiList &) = delete;
    UiList &operator=(const UiList &) = delete;

    // The cursor that next(), insert_first(), insert_last() and the cursor
    // form of delete_next() use; storing null there restarts a walk.
    virtual cursor_t *get_cur() { return &cursor; }

    int count() const { return count_; }
    UiLink<T> *firstLink() const { return first; }
    UiLink<T> *lastLink() const { return last; }

    // Moves the cursor to the next link and answers its element; null (and
    // the cursor unchanged) at the end or on an empty list.
    T *next() {
        cursor_t *c = get_cur();
        if (!*c) {
            if (!first) return nullptr;
            *c = first;
            return first->elem;
        }
        if (!(*c)->next) return nullptr;
        *c = (*c)->next;
        return (*c)->elem;
    }

    // The same walk with a caller's cursor.
    T *next(cursor_t &c) const {
        if (!c) {
            c = first;
            return c ? c->elem : nullptr;
        }
        if (!c->next) return nullptr;
        c = c->next;
        return c->elem;
    }

    void insert_last(T *e) {
        UiLink<T> *link = newLink();
        link->elem = e;
        link->prev = last;
        if (last)
            last->next = link;
        else
            first = link;
        last = link;
        ++count_;
        *get_cur() = link;
    }

    void insert_last(T *e, cursor_t &c) {
        insert_last(e);
        c = last;
    }

    void insert_first(T *e) {
        UiLink<T> *link = newLink();
        link->elem = e;
        link->next = first;
        if (first)
            first->prev = link;
        else
            last = link;
        first = link;
        ++count_;
        *get_cur() = link;
    }

    T *delete_first() { return first ? unlink(first) : nullptr; }
    T *delete_last() { return last ? unlink(last) : nullptr; }

    // Removes the link of e (pointer equality); the caller's cursor is left
    // on the link before it (null when it was the head), so that the next
    // next() yields the element that followed. When e is absent, null is
    // answered and c ends on the last link searched.
    T *delete_elem(T *e, cursor_t &c) {
        c = nullptr;
        for (UiLink<T> *link = first; link; link = link->next) {
            if (!link->elem) return nullptr;
            if (link->elem == e) {
                c = link->prev;
                return unlink(link);
            }
            c = link;
        }
        return nullptr;
    }

    T *delete_elem(T *e) { return delete_elem(e, *get_cur()); }

    // Removes the link under c and moves c to the link before it.
    void delete_next(cursor_t &c) {
        if (!c) return;
        UiLink<T> *link = c;
        c = link->prev;
        unlink(link);
    }

    void delete_next() { delete_next(*get_cur()); }

    // Frees every link; the elements stay alive.
    void destroy() {
        while (first) unlink(first);
        cursor = nullptr;
        *get_cur() = nullptr;
    }

protected:
    // Unlinks and frees one link and answers its element. A cursor of the
    // list's own (or the one get_cur() supplies) that stood on the link is
    // moved to the link before it, so that it never refers to a freed link.
    T *unlink(UiLink<T> *link) {
        if (link->prev)
            link->prev->next = link->next;
        else
            first = link->next;
        if (link->next)
            link->next->prev = link->prev;
        else
            last = link->prev;
        if (cursor == link) cursor = link->prev;
        cursor_t *active = get_cur();
        if (*active == link) *active = link->prev;
        T *e = link->elem;
        freeLink(link);
        --count_;
        return e;
    }

    static UiLink<T> *newLink() {
#if defined(TARVEX_LINKS_OF_THEIR_OWN)
        return new UiLink<T>;
#else
        static_assert(sizeof(UiLink<T>) == ui_list::kLinkSize &&
                      alignof(UiLink<T>) <= alignof(std::max_align_t));
        return new (ui_list::takeLink()) UiLink<T>;
#endif
    }
    static void freeLink(UiLink<T> *link) {
#if defined(TARVEX_LINKS_OF_THEIR_OWN)
        delete link;
#else
        static_assert(std::is_trivially_destructible_v<UiLink<T>>);
        ui_list::giveLink(link);
#endif
    }

    UiLink<T> *first = nullptr;
    UiLink<T> *last = nullptr;
    int count_ = 0;
    cursor_t cursor = nullptr;
};
