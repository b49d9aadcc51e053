// Hashtable<K,V,H,E>: a chained hash table (the fair-share usage table is
// one, keyed by name). Each bucket's chain is a circular doubly linked list
// with a head node of its own; each node holds a heap entry {key, value}.
// The table owns its buckets, nodes and entries with their keys, and never
// what a pointer value points to. It grows, to the next bucket count of its
// list, when an insert takes the entry count past the threshold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>

#include "runtime/base/String.h"

template <class K>
struct hashfunction;

template <>
struct hashfunction<string> {
    size_t operator()(const string &s) const noexcept { return std::hash<string>{}(s); }
};

template <class K, class V, class H = hashfunction<K>, class E = std::equal_to<K>>
class Hashtable {
public:
    struct Entry {
        K key;
        V value;
    };

    // Ascending bucket counts, roughly doubling.
    static constexpr size_t kBucketCounts[] = {
        17,        47,        113,       383,       743,        1583,       3191,
        6113,      12281,     24499,     49003,     98009,      196033,     392069,
        784153,    1568309,   3136631,   6273263,   12546559,   25093121,   50186243,
        100372501, 200745029, 401490079, 802980173, 1605960373, 3211920769u};
    static constexpr float kMaxLoad = 0.75f;

    // The bucket count is the first of the list greater than sizeHint
    // (the last one for a larger hint).
    explicit Hashtable(size_t sizeHint = 18) {
        allocateBuckets(sizeIndexAbove(sizeHint));
        end_chain = newHead();
        buckets[bucketCount_ - 1] = end_chain;
    }

    ~Hashtable() {
        clear();
        for (size_t b = 0; b < bucketCount_; ++b) {
            delete buckets[b];
            buckets[b] = nullptr;
        }
        delete[] buckets;
    }

    Hashtable(const Hashtable &) = delete;
    Hashtable &operator=(const Hashtable &) = delete;

    int size() const { return count; }
    size_t bucketCount() const { return bucketCount_; }
    int growThreshold() const { return threshold; }
    float maxLoad() const { return max_load; }

    // The stored value of key, or null.
    V *find(const K &key) {
        Node *n = nodeOf(key);
        return n ? &n->entry->value : nullptr;
    }

    // Adds {key, value}; when key is present its value is replaced. 1 when
    // an entry was added, 0 when one was replaced.
    int insert(const K &key, const V &value) {
        if (Node *n = nodeOf(key)) {
            n->entry->value = value;
            return 0;
        }
        link(chainFor(key), new Node{nullptr, nullptr, new Entry{key, value}});
        ++count;
        if (count > threshold) grow();
        return 1;
    }

    // Takes key's entry out; 1 when there was one, else 0.
    int remove(const K &key) {
        Node *n = nodeOf(key);
        if (!n) return 0;
        unlink(n);
        delete n->entry;
        delete n;
        --count;
        return 1;
    }

    // Destroys every entry; the buckets stay.
    void clear() {
        for (size_t b = 0; b < bucketCount_; ++b) {
            Node *head = buckets[b];
            if (!head) continue;
            for (Node *n = head->next; n != head;) {
                Node *following = n->next;
                delete n->entry;
                delete n;
                n = following;
            }
            head->next = head->prev = head;
        }
        count = 0;
    }

    // Calls visit(key, value) for every entry, bucket by bucket.
    template <class Visit>
    void forEach(Visit visit) {
        for (size_t b = 0; b < bucketCount_; ++b) {
            Node *head = buckets[b];
            if (!head) continue;
            for (Node *n = head->next; n != head; n = n->next)
                visit(n->entry->key, n->entry->value);
        }
    }

private:
    struct Node {
        Node *next;
        Node *prev;
        Entry *entry;  // null in a chain head
    };

    static size_t sizeIndexAbove(size_t hint) {
        const size_t *end = std::end(kBucketCounts);
        const size_t *at = std::upper_bound(std::begin(kBucketCounts), end, hint);
        return static_cast<size_t>((at == end ? end - 1 : at) - std::begin(kBucketCounts));
    }

    void allocateBuckets(size_t sizeIndex) {
        sizeIndex_ = sizeIndex;
        bucketCount_ = kBucketCounts[sizeIndex];
        buckets = new Node *[bucketCount_]();
        threshold = static_cast<int>(
            std::min<double>(static_cast<double>(bucketCount_) * max_load, 2147483647.0));
    }

    static Node *newHead() {
        Node *head = new Node{nullptr, nullptr, nullptr};
        head->next = head->prev = head;
        return head;
    }

    static void link(Node *head, Node *n) {
        n->next = head;
        n->prev = head->prev;
        head->prev->next = n;
        head->prev = n;
    }

    static void unlink(Node *n) {
        n->prev->next = n->next;
        n->next->prev = n->prev;
    }

    Node *chainFor(const K &key) {
        Node *&head = buckets[H{}(key) % bucketCount_];
        if (!head) head = newHead();
        return head;
    }

    Node *nodeOf(const K &key) const {
        Node *head = buckets[H{}(key) % bucketCount_];
        if (!head) return nullptr;
        for (Node *n = head->next; n != head; n = n->next) {
            if (E{}(n->entry->key, key)) return n;
        }
        return nullptr;
    }

    // Moves every node into a bucket array of the next size; end_chain
    // stays the head of the last bucket.
    void grow() {
        if (sizeIndex_ + 1 >= std::size(kBucketCounts)) return;
        Node **old = buckets;
        size_t oldCount = bucketCount_;
        allocateBuckets(sizeIndex_ + 1);
        buckets[bucketCount_ - 1] = end_chain;
        Node moved{nullptr, nullptr, nullptr};
        moved.next = moved.prev = &moved;
        for (size_t b = 0; b < oldCount; ++b) {
            Node *head = old[b];
            if (!head) continue;
            for (Node *n = head->next; n != head;) {
                Node *following = n->next;
                link(&moved, n);
                n = following;
            }
            if (head != end_chain) delete head;
        }
        delete[] old;
        end_chain->next = end_chain->prev = end_chain;
        for (Node *n = moved.next; n != &moved;) {
            Node *following = n->next;
            link(chainFor(n->entry->key), n);
            n = following;
        }
    }

    Node **buckets = nullptr;
    int count = 0;
    float max_load = kMaxLoad;
    int threshold = 0;
    Node *end_chain = nullptr;
    size_t bucketCount_ = 0;
    size_t sizeIndex_ = 0;
};
