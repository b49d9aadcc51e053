// UiList<T>: a doubly linked list of element pointers with a cursor of its
// own. The list owns its links and never the elements. Operations that take
// a caller's cursor (a link pointer the caller keeps) let several walks run
// over one list at once.
#pragma once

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
        auto *link = new UiLink<T>;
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
        auto *link = new UiLink<T>;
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
        delete link;
        --count_;
        return e;
    }

    UiLink<T> *first = nullptr;
    UiLink<T> *last = nullptr;
    int count_ = 0;
    cursor_t cursor = nullptr;
};
