// QueueIndexKey: a queue record's key as the queue's index keeps it, in 16
// bytes. Job and step keys (5 and 9 bytes) and other keys up to 15 bytes
// lie inline; longer ones (named records) on the heap. Ordered exactly as
// QueueKey::Key (byte by byte as char), and comparable with one directly,
// so that a look-up makes no copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "runtime/store/QueueKey.h"

class QueueIndexKey {
  public:
    static constexpr size_t kInline = 15;

    QueueIndexKey() { bytes_[kInline] = 0; }
    explicit QueueIndexKey(const QueueKey::Key &key) { assign(key.data(), key.size()); }
    QueueIndexKey(const char *data, size_t size) { assign(data, size); }
    QueueIndexKey(const QueueIndexKey &other) { assign(other.data(), other.size()); }
    QueueIndexKey(QueueIndexKey &&other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.bytes_[kInline] = 0;
    }
    QueueIndexKey &operator=(const QueueIndexKey &other) {
        if (this != &other) {
            QueueIndexKey copy(other);
            swap(copy);
        }
        return *this;
    }
    QueueIndexKey &operator=(QueueIndexKey &&other) noexcept {
        QueueIndexKey moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~QueueIndexKey() {
        if (onHeap()) delete[] heapData();
    }

    const char *data() const { return onHeap() ? heapData() : bytes_; }
    size_t size() const { return onHeap() ? heapSize() : static_cast<unsigned char>(bytes_[kInline]); }
    QueueKey::Key key() const { return QueueKey::Key(data(), data() + size()); }

    void swap(QueueIndexKey &other) noexcept {
        char held[sizeof bytes_];
        std::memcpy(held, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, held, sizeof bytes_);
    }

    // The order of QueueKey::Key (std::vector<char>'s).
    static bool less(const char *a, size_t an, const char *b, size_t bn) {
        size_t n = an < bn ? an : bn;
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i]) return a[i] < b[i];
        return an < bn;
    }

    // The index's comparison, also between an index key and a record key.
    struct Less {
        using is_transparent = void;
        bool operator()(const QueueIndexKey &a, const QueueIndexKey &b) const {
            return less(a.data(), a.size(), b.data(), b.size());
        }
        bool operator()(const QueueIndexKey &a, const QueueKey::Key &b) const {
            return less(a.data(), a.size(), b.data(), b.size());
        }
        bool operator()(const QueueKey::Key &a, const QueueIndexKey &b) const {
            return less(a.data(), a.size(), b.data(), b.size());
        }
    };

  private:
    // bytes_[kInline]: the inline length, or kHeap with the pointer and the
    // length in the first bytes.
    static constexpr unsigned char kHeap = 0xff;

    bool onHeap() const { return static_cast<unsigned char>(bytes_[kInline]) == kHeap; }
    char *heapData() const {
        char *p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    size_t heapSize() const {
        uint32_t n;
        std::memcpy(&n, bytes_ + sizeof(char *), sizeof n);
        return n;
    }
    void assign(const char *data, size_t size) {
        if (size <= kInline) {
            if (size > 0) std::memcpy(bytes_, data, size);
            bytes_[kInline] = static_cast<char>(size);
            return;
        }
        char *p = new char[size];
        std::memcpy(p, data, size);
        uint32_t n = static_cast<uint32_t>(size);
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + sizeof p, &n, sizeof n);
        bytes_[kInline] = static_cast<char>(kHeap);
    }

    char bytes_[kInline + 1];
};
