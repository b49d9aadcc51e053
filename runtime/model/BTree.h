// BTree: the ordered index the daemons keep their jobs, steps, reservations
// and machines in, keyed through a compare function. The tree holds element
// pointers and never creates or deletes an element.
//
// BT_Path walks a tree. Its state lives in a path vector the caller passes
// to every operation: one entry per level from the root down to the current
// position. A lookup builds the path; an insert or delete uses the path a
// lookup (or a walk) left, so a tree must not change between the two.
#pragma once

#include "lib/Vector.h"

// The ordering of the element's key against key: negative, 0 (equal) or
// positive.
using BT_Compare = int (*)(void *element, void *key);

class BTree {
public:
    // Keys per node, at most; a node other than the root holds at least
    // half as many. The default keeps a tree of a million jobs four levels
    // deep; smaller nodes (down to 2 keys) make deeper trees.
    static constexpr int kMaxKeys = 32;

    explicit BTree(BT_Compare compareFunction, int maxKeys = kMaxKeys);
    ~BTree();
    BTree(const BTree &) = delete;
    BTree &operator=(const BTree &) = delete;

    BT_Compare compare() const { return compare_; }
    int count() const { return count_; }
    // Removes every element at once (the elements themselves are
    // untouched); no path may be in use.
    void clear();
    // Levels from the root to the leaves, 1 for a tree of one node.
    int depth() const { return depth_; }

    // A node of the tree; its layout is private to BTree.cpp.
    struct Node;

private:
    friend class BT_Path;

    void freeNodes(Node *node);

    BT_Compare compare_;
    int maxKeys_;
    int minKeys_;
    Node *root_;
    int count_ = 0;
    int depth_ = 1;
};

class BT_Path {
public:
    // One level of a path: the node and, on the last level, the index of
    // the current element (or, after a missed lookup, of the place the key
    // would take); on the levels above, the index of the child walked into.
    struct PList {
        void *node;
        int index;
    };

    explicit BT_Path(BTree *tree) : tree_(tree) {}

    BTree *tree() const { return tree_; }

    // The element whose key equals key, or null. compare null uses the
    // tree's own. On a miss the path stands where the key would be inserted.
    void *locate_value(SimpleVector<PList> &path, void *key, BT_Compare compare);
    // Inserts element where a missed locate_value left the path. 1 on
    // success, 0 when the path does not stand on a place in this tree.
    // An insert or a delete empties the path: walks start again after it.
    int insert_element(SimpleVector<PList> &path, void *element);
    // Removes the element the path stands on (after a successful
    // locate_value, locate_first or locate_next); the element itself is
    // untouched. 1 on success, 0 when the path stands on no element.
    int delete_element(SimpleVector<PList> &path);
    // The first element in key order, and the one after the path's
    // position; null at the end.
    void *locate_first(SimpleVector<PList> &path);
    void *locate_next(SimpleVector<PList> &path);

private:
    bool push(SimpleVector<PList> &path, BTree::Node *node, int index);
    // True when path runs from the root down to a node of this tree.
    bool consistent(const SimpleVector<PList> &path) const;
    void rebalance(SimpleVector<PList> &path, int level);

    BTree *tree_;
};
