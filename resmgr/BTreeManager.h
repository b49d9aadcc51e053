// BTreeManager: one of the resource manager's ordered stores (the jobs or
// the steps), a tree keyed by id under a read/write lock. Each stored
// element holds one reference owned by the store; every lookup answers the
// element with one more reference, which the caller releases.
#pragma once

#include "lib/BTreePath.h"
#include "runtime/model/BTree.h"
#include "runtime/sync/Semaphore.h"

template <class T, class K>
class BTreeManager {
  public:
    explicit BTreeManager(BT_Compare compare) : tree_(compare), path_(&tree_) {}
    BTreeManager(const BTreeManager &) = delete;
    BTreeManager &operator=(const BTreeManager &) = delete;
    ~BTreeManager() {
        SimpleVector<BT_Path::PList> p(0, 5);
        for (T *e = path_.locate_first(p); e; e = path_.locate_next(p)) e->rel_ref(nullptr);
        tree_.clear();
    }

    Semaphore &lock() { return lock_; }
    int count() const { return tree_.count(); }

    T *find(const K &key) {
        lock_.p();
        T *e = do_find(key);
        lock_.v();
        return e;
    }
    T *do_find(const K &key) {
        SimpleVector<BT_Path::PList> p(0, 5);
        T *e = path_.locate_value(p, &key);
        if (e) e->get_ref(nullptr);
        return e;
    }
    int do_enqueue(T *element, const K &key) {
        SimpleVector<BT_Path::PList> p(0, 5);
        if (path_.locate_value(p, &key)) return 0;
        if (!path_.insert_element(p, element)) return 0;
        element->get_ref(nullptr);
        return 1;
    }
    int do_dequeue(const K &key) {
        SimpleVector<BT_Path::PList> p(0, 5);
        T *e = path_.locate_value(p, &key);
        if (!e || !path_.delete_element(p)) return 0;
        e->rel_ref(nullptr);
        return 1;
    }
    int dequeue(const K &key) {
        lock_.p();
        int removed = do_dequeue(key);
        lock_.v();
        return removed;
    }
    // Calls fn for each element in key order; the caller holds the lock.
    template <class F>
    void do_forEach(F &&fn) {
        SimpleVector<BT_Path::PList> p(0, 5);
        for (T *e = path_.locate_first(p); e; e = path_.locate_next(p)) fn(e);
    }

  private:
    Semaphore lock_{1, 0};
    BTree tree_;
    BTreePath<T, K> path_;
};
