// BTreePath<T,K>: the typed path through which every operation on one of
// the daemons' B-tree indexes goes. Elements are T*, keys K (string for the
// id-keyed trees); the tree never deletes an element.
//
// Every operation follows one shape: a fresh path vector for the operation,
// a lookup with locate_value, then, with the same vector, an insert after a
// miss or a delete after a hit; an ordered walk is locate_first and then
// locate_next until null.
#pragma once

#include "lib/Vector.h"
#include "runtime/model/BTree.h"
#include "runtime/sync/Semaphore.h"

template <class T, class K>
class BTreePath : public BT_Path {
public:
    explicit BTreePath(BTree *tree) : BT_Path(tree) {}
    BTreePath(const BTreePath &) = delete;
    BTreePath &operator=(const BTreePath &) = delete;

    // The element whose key equals *key (by the compare function, so by
    // text for string keys), or null; a miss leaves the path ready for an
    // insert of that key. compare null uses the tree's own.
    T *locate_value(SimpleVector<PList> &p, const K *key, BT_Compare compare = nullptr) {
        return static_cast<T *>(BT_Path::locate_value(p, const_cast<K *>(key), compare));
    }
    int insert_element(SimpleVector<PList> &p, T *element) {
        return BT_Path::insert_element(p, element);
    }
    int delete_element(SimpleVector<PList> &p) { return BT_Path::delete_element(p); }
    T *locate_first(SimpleVector<PList> &p) { return static_cast<T *>(BT_Path::locate_first(p)); }
    T *locate_next(SimpleVector<PList> &p) { return static_cast<T *>(BT_Path::locate_next(p)); }

    // The path's own entries, for callers that keep one walk on the path.
    SimpleVector<PList> path{0, 5};
    // The path's lock; the daemons serialise tree access with their own
    // tree locks instead.
    Semaphore lock{1, 0};
};
