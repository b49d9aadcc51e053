// UiList<T>: a doubly linked list of element pointers with a cursor of its
// own. The list owns its links and never the elements. Operations that take
// a caller's cursor (a link pointer the caller keeps) let several walks run
// over one list at once.
//
// The links come from blocks the list keeps, each twice the size of the one
// before up to a bound, so that a long list costs few allocations; a link
// given back is used again, and the blocks go when the list is empty (a
// list that never empties keeps the blocks of its largest size). Under
// the address sanitizer each link is its own allocation, so that a link
// used after it was freed is caught.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>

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
        if (count_ == 0) releaseBlocks();
        return e;
    }

    UiLink<T> *first = nullptr;
    UiLink<T> *last = nullptr;
    int count_ = 0;
    cursor_t cursor = nullptr;

private:
    // A block of links; the links follow the header.
    struct Block {
        Block *next;
        size_t used;
        size_t size;
        UiLink<T> *links() { return reinterpret_cast<UiLink<T> *>(this + 1); }
    };
    static_assert(sizeof(Block) % alignof(UiLink<T>) == 0);
    static constexpr size_t kFirstBlock = 1;
    static constexpr size_t kLargestBlock = 1024;

    UiLink<T> *newLink() {
#if defined(__SANITIZE_ADDRESS__)
        return new UiLink<T>;
#endif
        if (UiLink<T> *link = free_) {
            free_ = link->next;
            return new (link) UiLink<T>;
        }
        if (!blocks_ || blocks_->used == blocks_->size) {
            const size_t size = blocks_ ? std::min(blocks_->size * 2, kLargestBlock) : kFirstBlock;
            void *room = ::operator new(sizeof(Block) + size * sizeof(UiLink<T>));
            blocks_ = new (room) Block{blocks_, 0, size};
        }
        return new (blocks_->links() + blocks_->used++) UiLink<T>;
    }
    void freeLink(UiLink<T> *link) {
#if defined(__SANITIZE_ADDRESS__)
        delete link;
        return;
#endif
        link->next = free_;
        free_ = link;
    }
    void releaseBlocks() {
        while (Block *block = blocks_) {
            blocks_ = block->next;
            ::operator delete(block);
        }
        free_ = nullptr;
    }

    Block *blocks_ = nullptr;
    UiLink<T> *free_ = nullptr;
};
