/*
 * Stores element pointers in nodes of sorted arrays, with elements in inner nodes as well as in
 * leaves. A lookup records each node and index on its way down, and insert and delete go back up
 * that record to split overfull nodes or refill short ones, so nodes need no parent pointers. Both
 * first check the path against the tree and empty it once they have changed the tree, because its
 * entries may then name moved or deleted nodes. The tree gains or loses a level at the root alone,
 * which keeps all leaves at the same depth.
 */
#include "runtime/model/BTree.h"

#include <algorithm>

struct BTree::Node {
    int n = 0;
    bool leaf = true;
    // One slot more than a node may keep, for the element that makes it split.
    void *elems[kMaxKeys + 1] = {};
    Node *child[kMaxKeys + 2] = {};
};

namespace {
using Node = BTree::Node;
}

// The lower clamp of 2 makes minKeys_ at least 1, so a node below the root that runs empty always
// counts as short and is refilled or merged.
BTree::BTree(BT_Compare compareFunction, int maxKeys)
    : compare_(compareFunction),
      maxKeys_(std::clamp(maxKeys, 2, kMaxKeys)),
      minKeys_(maxKeys_ / 2),
      root_(new Node) {}

BTree::~BTree() { freeNodes(root_); }

void BTree::clear() {
    freeNodes(root_);
    root_ = new Node;
    count_ = 0;
    depth_ = 1;
}

void BTree::freeNodes(Node *node) {
    if (!node->leaf) {
        for (int i = 0; i <= node->n; ++i) freeNodes(node->child[i]);
    }
    delete node;
}

namespace {

Node *nodeOf(const BT_Path::PList &entry) { return static_cast<Node *>(entry.node); }

void resetPath(SimpleVector<BT_Path::PList> &path) {
    if (path.size() > 0) path.resize(0);
}

// Puts element at pos, with rightChild (inner nodes) to its right.
void insertAt(Node *node, int pos, void *element, Node *rightChild) {
    // Shifted from the back because the ranges overlap. The spare slot in each array lets a full
    // node take one element more before it is split.
    std::copy_backward(node->elems + pos, node->elems + node->n, node->elems + node->n + 1);
    node->elems[pos] = element;
    if (!node->leaf) {
        std::copy_backward(node->child + pos + 1, node->child + node->n + 1,
                           node->child + node->n + 2);
        node->child[pos + 1] = rightChild;
    }
    ++node->n;
}

// Takes the element at pos and the child to its right out of node.
void removeAt(Node *node, int pos) {
    // The child to the left of pos stays. merge() relies on this: it has already moved the right
    // child's content into the left one.
    std::copy(node->elems + pos + 1, node->elems + node->n, node->elems + pos);
    if (!node->leaf)
        std::copy(node->child + pos + 2, node->child + node->n + 1, node->child + pos + 1);
    --node->n;
}

// Moves the upper part of an overfull node into a new right sibling and
// answers the middle element, which goes up to the parent.
void *split(Node *node, Node *&right) {
    // With at most 4 keys a node splits at 5: keep is 2, elements 0 and 1 stay, element 2 goes up
    // and 2 elements move right. Both halves thus hold at least maxKeys_ / 2.
    int keep = node->n / 2;
    right = new Node;
    right->leaf = node->leaf;
    right->n = node->n - keep - 1;
    std::copy(node->elems + keep + 1, node->elems + node->n, right->elems);
    if (!node->leaf) std::copy(node->child + keep + 1, node->child + node->n + 1, right->child);
    node->n = keep;
    // Lowering n does not clear the slot, so the middle element can still be read here.
    return node->elems[keep];
}

// Joins parent's child k+1 and the separating element into child k.
void merge(Node *parent, int k) {
    // The result fits in one node: rebalance() merges a node with minKeys - 1 elements and a
    // sibling with at most minKeys, which with the separator gives at most 2 * minKeys, never
    // above maxKeys_.
    Node *left = parent->child[k];
    Node *right = parent->child[k + 1];
    left->elems[left->n] = parent->elems[k];
    std::copy(right->elems, right->elems + right->n, left->elems + left->n + 1);
    if (!left->leaf)
        std::copy(right->child, right->child + right->n + 1, left->child + left->n + 1);
    left->n += 1 + right->n;
    removeAt(parent, k);
    delete right;
}

}  // namespace

bool BT_Path::push(SimpleVector<PList> &path, Node *node, int index) {
    int at = path.size();
    if (path.resize(at + 1) != at + 1) return false;
    path[at] = PList{node, index};
    return true;
}

// Walks down from the present root and compares each recorded node with the one the links lead to,
// so a recorded pointer is not followed before it is known to match. An index equal to n is valid:
// it names the last child, or the place behind a leaf's last element. Keys are not compared.
bool BT_Path::consistent(const SimpleVector<PList> &path) const {
    int size = path.size();
    if (size == 0 || size > tree_->depth_) return false;
    Node *expected = tree_->root_;
    for (int k = 0; k < size; ++k) {
        const PList &entry = path[k];
        if (entry.node != expected || entry.index < 0 || entry.index > expected->n) return false;
        if (k + 1 < size) {
            if (expected->leaf) return false;
            expected = expected->child[entry.index];
        }
    }
    return true;
}

void *BT_Path::locate_value(SimpleVector<PList> &path, void *key, BT_Compare compare) {
    BT_Compare cmp = compare ? compare : tree_->compare_;
    resetPath(path);
    if (!cmp) return nullptr;
    Node *node = tree_->root_;
    for (;;) {
        // The first element not ordered before key.
        int lo = 0, hi = node->n;
        // With elements 10, 20, 30 and key 25, mid 1 moves lo to 2 and mid 2 moves hi to 2. The
        // search ends at 2, which is also the index of the child between 20 and 30.
        while (lo < hi) {
            int mid = (lo + hi) / 2;
            if (cmp(node->elems[mid], key) < 0)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (!push(path, node, lo)) return nullptr;
        if (lo < node->n && cmp(node->elems[lo], key) == 0) return node->elems[lo];
        if (node->leaf) return nullptr;
        node = node->child[lo];
    }
}

int BT_Path::insert_element(SimpleVector<PList> &path, void *element) {
    if (!consistent(path)) return 0;
    int level = path.size() - 1;
    Node *node = nodeOf(path[level]);
    if (!node->leaf) return 0;  // a found inner element is no place for a new one
    insertAt(node, path[level].index, element, nullptr);
    // Each split hands one element to the parent, which may overfill in turn, so the loop climbs
    // until a node has room or the root itself is split.
    while (node->n > tree_->maxKeys_) {
        Node *right = nullptr;
        void *middle = split(node, right);
        if (level == 0) {
            Node *root = new Node;
            root->leaf = false;
            root->n = 1;
            root->elems[0] = middle;
            root->child[0] = node;
            root->child[1] = right;
            tree_->root_ = root;
            ++tree_->depth_;
            break;
        }
        --level;
        Node *parent = nodeOf(path[level]);
        // The path index names the child that was just split, so the middle element takes that
        // index and the new right node the child place after it.
        insertAt(parent, path[level].index, middle, right);
        node = parent;
    }
    ++tree_->count_;
    resetPath(path);
    return 1;
}

int BT_Path::delete_element(SimpleVector<PList> &path) {
    if (!consistent(path)) return 0;
    int level = path.size() - 1;
    Node *node = nodeOf(path[level]);
    int pos = path[level].index;
    if (pos >= node->n) return 0;
    if (!node->leaf) {
        // An inner element is replaced by its predecessor, which leaves a
        // leaf; the path follows down to it.
        Node *holder = node;
        int holderPos = pos;
        Node *cur = node->child[pos];
        while (!cur->leaf) {
            // Going to the last child at each step leads to the predecessor. The steps are
            // recorded because rebalance() needs the parents of the leaf, and they all precede the
            // first change, so a failed push leaves the tree as it was.
            if (!push(path, cur, cur->n)) return 0;
            cur = cur->child[cur->n];
        }
        if (!push(path, cur, cur->n - 1)) return 0;
        holder->elems[holderPos] = cur->elems[cur->n - 1];
        level = path.size() - 1;
        node = cur;
        pos = cur->n - 1;
    }
    removeAt(node, pos);
    rebalance(path, level);
    --tree_->count_;
    resetPath(path);
    return 1;
}

// Repairs a short node from the given level upwards. Borrowing from a sibling leaves the parent's
// count unchanged and ends the work; a merge takes an element from the parent, so the parent is
// checked next. The root has no minimum.
void BT_Path::rebalance(SimpleVector<PList> &path, int level) {
    const int minKeys = tree_->minKeys_;
    for (; level > 0; --level) {
        Node *node = nodeOf(path[level]);
        if (node->n >= minKeys) return;
        Node *parent = nodeOf(path[level - 1]);
        int at = path[level - 1].index;
        Node *left = at > 0 ? parent->child[at - 1] : nullptr;
        Node *right = at < parent->n ? parent->child[at + 1] : nullptr;
        if (left && left->n > minKeys) {
            // Rotate through the parent: left's last element goes up, the
            // separator comes down in front.
            Node *movedChild = node->leaf ? nullptr : left->child[left->n];
            // Order matters: the separator is copied down before left's last element overwrites
            // it. With left 1, 2, 3, separator 4 and node 5, the result is left 1, 2, separator 3
            // and node 4, 5.
            std::copy_backward(node->elems, node->elems + node->n, node->elems + node->n + 1);
            if (!node->leaf) {
                std::copy_backward(node->child, node->child + node->n + 1,
                                   node->child + node->n + 2);
            }
            node->elems[0] = parent->elems[at - 1];
            node->child[0] = movedChild;
            ++node->n;
            parent->elems[at - 1] = left->elems[left->n - 1];
            --left->n;
            return;
        }
        if (right && right->n > minKeys) {
            node->elems[node->n] = parent->elems[at];
            if (!node->leaf) node->child[node->n + 1] = right->child[0];
            ++node->n;
            parent->elems[at] = right->elems[0];
            std::copy(right->elems + 1, right->elems + right->n, right->elems);
            if (!right->leaf)
                std::copy(right->child + 1, right->child + right->n + 1, right->child);
            --right->n;
            return;
        }
        // No sibling can spare an element. The left one is preferred for the merge; the first
        // child has none and takes in its right sibling instead.
        merge(parent, left ? at - 1 : at);
    }
    Node *root = tree_->root_;
    // A merge of the root's last two children leaves it with no element and one child, which
    // becomes the new root. An empty leaf root stays as the empty tree.
    if (root->n == 0 && !root->leaf) {
        tree_->root_ = root->child[0];
        --tree_->depth_;
        delete root;
    }
}

void *BT_Path::locate_first(SimpleVector<PList> &path) {
    resetPath(path);
    Node *node = tree_->root_;
    for (;;) {
        if (!node->leaf) {
            if (!push(path, node, 0)) break;
            node = node->child[0];
            continue;
        }
        // Only the root can be a leaf without elements, so this is the empty tree; the path is
        // then left empty as well.
        if (node->n == 0 || !push(path, node, 0)) break;
        return node->elems[0];
    }
    resetPath(path);
    return nullptr;
}

void *BT_Path::locate_next(SimpleVector<PList> &path) {
    if (!consistent(path)) return nullptr;
    int level = path.size() - 1;
    Node *node = nodeOf(path[level]);
    int pos = path[level].index;
    if (pos >= node->n) return nullptr;
    if (!node->leaf) {
        // The successor of an inner element: the first of the subtree to
        // its right.
        path[level].index = pos + 1;
        Node *cur = node->child[pos + 1];
        while (!cur->leaf) {
            if (!push(path, cur, 0)) return nullptr;
            cur = cur->child[0];
        }
        if (!push(path, cur, 0)) return nullptr;
        return cur->elems[0];
    }
    if (pos + 1 < node->n) {
        path[level].index = pos + 1;
        return node->elems[pos + 1];
    }
    // Past a leaf's last element: up to the first ancestor with an element
    // to the right of the child walked into.
    do {
        // In an ancestor, the index of the child walked into is also that of the element just to
        // its right, so it serves unchanged as the new position. After child 1 of a node with 2
        // elements comes element 1; after child 2 the climb goes on. At the end of the tree the
        // path is empty, and a further call returns null too.
        path.resize(level);
        --level;
    } while (level >= 0 && path[level].index >= nodeOf(path[level])->n);
    if (level < 0) return nullptr;
    return nodeOf(path[level])->elems[path[level].index];
}
