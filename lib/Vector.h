// SimpleVector<T>: the growable array every program keeps its small ordered
// collections in. It never shrinks its storage (only clear(), the destructor
// and a move with assign() give it up), grows by doubling, and grows
// implicitly when indexed past its end. Vector<T> is the same array able to
// route itself on a ZqStream.
//
// Every slot of the storage is value-initialised, so the slots past the
// count of a number or pointer array read as zero or null, never as garbage.
#pragma once

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "lib/GenericVector.h"
#include "runtime/base/String.h"
#include "runtime/model/Element.h"
#include "runtime/stream/ZqStream.h"

template <class T>
class SimpleVector : public GenericVector {
public:
    // Answers 0 when the two elements are equal.
    using Compare = int (*)(const T &, const T &);

    // increment below 1 forbids growth; 1 or more allows it (the amount of
    // growth does not depend on it).
    explicit SimpleVector(int capacity = 0, int increment = 5)
        : capacity_(capacity > 0 ? capacity : 0), increment_(increment) {
        if (capacity_ > 0) storage_ = new T[capacity_]();
    }

    SimpleVector(const SimpleVector &other) : SimpleVector(0, other.increment_) { *this = other; }

    SimpleVector(SimpleVector &&other) noexcept : increment_(other.increment_) {
        takeStorage(other);
    }

    ~SimpleVector() override { delete[] storage_; }

    // Takes over other's capacity, count and increment and copies its first
    // count elements; other is unchanged.
    SimpleVector &operator=(const SimpleVector &other) {
        if (this == &other) return *this;
        T *fresh = other.capacity_ > 0 ? new T[other.capacity_]() : nullptr;
        copyElements(fresh, other.storage_, other.count_);
        delete[] storage_;
        storage_ = fresh;
        capacity_ = other.capacity_;
        count_ = other.count_;
        increment_ = other.increment_;
        return *this;
    }

    SimpleVector &operator=(SimpleVector &&other) noexcept {
        if (this == &other) return *this;
        delete[] storage_;
        increment_ = other.increment_;
        takeStorage(other);
        return *this;
    }

    int size() const override { return count_; }
    int capacity() const { return capacity_; }
    int increment() const { return increment_; }

    // Slot i, growing the array as needed. A negative index answers slot 0
    // and changes nothing. An index past the storage grows it to twice the
    // capacity, or to i+1 when that is larger; when growth is forbidden the
    // last slot is answered instead and the count is kept. An array with no
    // storage that may not grow has no slot to answer: it answers a scratch
    // slot of its own, reset to a default element each time, so that a
    // write through it lands nowhere in the array.
    T &operator[](int i) {
        if (i < 0) return capacity_ > 0 ? storage_[0] : scratch();
        if (i >= capacity_) {
            long long wanted = std::max(2LL * capacity_, static_cast<long long>(i) + 1);
            if (increment_ < 1 || wanted > INT_MAX) {
                return capacity_ > 0 ? storage_[capacity_ - 1] : scratch();
            }
            reallocate(static_cast<int>(wanted));
        }
        if (i >= count_) count_ = i + 1;
        return storage_[i];
    }

    // Read access never grows: the index is held to the storage the same
    // way as a refused growth.
    const T &operator[](int i) const {
        if (capacity_ == 0) return scratch();
        if (i < 0) return storage_[0];
        return storage_[i < capacity_ ? i : capacity_ - 1];
    }

    // Sets the count to n; answers n, or -1 for a negative n or when the
    // storage must grow and growth is forbidden. Growth goes to twice the
    // capacity when n is below that, else to n+1. Elements past a smaller n
    // stay constructed in storage but are no longer in use.
    int resize(int n) {
        if (n < 0) return -1;
        if (n >= capacity_) {
            if (increment_ < 1 || n == INT_MAX) return -1;
            long long doubled = 2LL * capacity_;
            reallocate(n < doubled ? static_cast<int>(std::min<long long>(doubled, INT_MAX))
                                   : n + 1);
        }
        count_ = n;
        return n;
    }

    // Appends value at index count and answers that index (the old count).
    // With growth refused on a full array the value overwrites the last slot.
    int insert(const T &value) {
        if (insideStorage(&value)) {
            T copy = value;
            return insert(copy);
        }
        int at = count_;
        (*this)[count_] = value;
        return at;
    }

    // 1 when some element equals value (text equality for strings), else 0.
    int find(const T &value, Compare compare = nullptr) const {
        return locate(value, 0, compare) >= 0 ? 1 : 0;
    }

    // The index of the first element from start on that equals value; -1
    // when none does. A negative start scans from 0.
    int locate(const T &value, int start = 0, Compare compare = nullptr) const {
        for (int i = start > 0 ? start : 0; i < count_; ++i) {
            if (compare ? compare(storage_[i], value) == 0 : storage_[i] == value) return i;
        }
        return -1;
    }

    // Destroys the elements and frees the storage; the increment is kept.
    void clear() {
        delete[] storage_;
        storage_ = nullptr;
        capacity_ = 0;
        count_ = 0;
    }

    // Moves this array's contents into target, which is cleared first; this
    // array is left empty with no storage. Nothing is copied. A target of
    // another element type is left alone.
    void assign(GenericVector *target) override {
        auto *into = dynamic_cast<SimpleVector *>(target);
        if (!into || into == this) return;
        into->clear();
        into->increment_ = increment_;
        into->takeStorage(*this);
    }

protected:
    // Replaces the storage with newCapacity fresh slots holding the first
    // count elements.
    void reallocate(int newCapacity) {
        T *fresh = new T[newCapacity]();
        moveElements(fresh, storage_, count_);
        delete[] storage_;
        storage_ = fresh;
        capacity_ = newCapacity;
    }

    // Number, pointer and plain-record arrays copy element bits in one
    // block; value arrays assign element by element.
    static void copyElements(T *to, const T *from, int n) {
        if (n <= 0 || to == nullptr) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void *>(to), from, sizeof(T) * static_cast<size_t>(n));
        } else {
            for (int k = 0; k < n; ++k) to[k] = from[k];
        }
    }

    static void moveElements(T *to, T *from, int n) {
        if (n <= 0) return;
        if constexpr (std::is_trivially_copyable_v<T>) {
            std::memcpy(static_cast<void *>(to), from, sizeof(T) * static_cast<size_t>(n));
        } else {
            for (int k = 0; k < n; ++k) to[k] = std::move(from[k]);
        }
    }

    void takeStorage(SimpleVector &from) {
        storage_ = std::exchange(from.storage_, nullptr);
        capacity_ = std::exchange(from.capacity_, 0);
        count_ = std::exchange(from.count_, 0);
    }

    bool insideStorage(const T *p) const {
        std::less<const T *> before;
        return storage_ && !before(p, storage_) && before(p, storage_ + capacity_);
    }

    T &scratch() const {
        if (!scratch_) scratch_ = std::make_unique<T>();
        *scratch_ = T();
        return *scratch_;
    }

    int capacity_ = 0;
    int count_ = 0;
    int increment_ = 5;
    T *storage_ = nullptr;
    mutable std::unique_ptr<T> scratch_;
};

// Which pointer element types route in the element form. A pointer array
// of any other type (machines, queues, usages, mutexes) is not routed.
template <class T>
struct VectorRoutesAsElement : std::false_type {};
class Status;
class ZqClass;
class EventUsage;
template <>
struct VectorRoutesAsElement<Element *> : std::true_type {};
template <>
struct VectorRoutesAsElement<Status *> : std::true_type {};
template <>
struct VectorRoutesAsElement<ZqClass *> : std::true_type {};
template <>
struct VectorRoutesAsElement<EventUsage *> : std::true_type {};

template <class T>
inline constexpr bool kVectorRoutesElements =
    std::is_same_v<T, int> || std::is_same_v<T, unsigned int> || std::is_same_v<T, string> ||
    std::is_base_of_v<GenericVector, T> || VectorRoutesAsElement<T>::value;

namespace vector_routing {
// One element in its element type's own form.
template <class T>
int routeElement(ZqStream &s, T &slot) {
    if constexpr (std::is_base_of_v<GenericVector, T>) {
        return s.route(static_cast<GenericVector &>(slot));
    } else if constexpr (std::is_pointer_v<T>) {
        if (!s.decoding()) return s.route(static_cast<Element *const &>(slot));
        Element *created = nullptr;
        if (!Element::route_decode(s, created)) return 0;
        if constexpr (std::is_same_v<T, Element *>) {
            slot = created;
        } else {
            slot = dynamic_cast<T>(created);
            if (!slot) {
                created->deallocate();
                return 0;
            }
        }
        return 1;
    } else {
        return s.route(slot);
    }
}
}  // namespace vector_routing

// Vector<T>: the array routed as XDR int count, XDR int increment, then the
// count elements in index order, each in its element type's own form.
//
// Decoding a pointer array fills each slot with the element that the
// stream's element form creates. The array never owns what its slots point
// to, so whoever decodes such an array owns those elements and deallocates
// them; the pointers the slots held before decoding are dropped, not freed.
template <class T>
class Vector : public SimpleVector<T> {
public:
    explicit Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}

    // Result 1 on success, 0 on a stream failure or a negative count;
    // elements routed before a failure stay. Element types that are not
    // routed send and read nothing, as the base does.
    int route(ZqStream &s) override {
        if constexpr (!kVectorRoutesElements<T>) {
            return GenericVector::route(s);
        } else {
            int n = 0;
            if (!route_size(s, n)) return 0;
            if (!s.decoding()) {
                for (int i = 0; i < n; ++i) {
                    if (!vector_routing::routeElement(s, this->storage_[i])) return 0;
                }
                return 1;
            }
            for (int i = 0; i < n; ++i) {
                if (i == this->capacity_) {
                    this->reallocate(static_cast<int>(std::min(2LL * this->capacity_, 0LL + n)));
                }
                if (!vector_routing::routeElement(s, this->storage_[i])) return 0;
                this->count_ = i + 1;
            }
            return 1;
        }
    }

    // Routes the count and the increment, answering the routed count in n.
    // Decoding releases the old elements and makes room for the new ones;
    // the room made before any element arrives is bounded, so that a
    // hostile count cannot make us allocate before the elements are read.
    int route_size(ZqStream &s, int &n) {
        n = this->count_;
        if (!s.route(n) || n < 0) return 0;
        if (s.decoding()) {
            this->clear();
            if (n > 0) this->reallocate(n < kDecodeReserve ? n : kDecodeReserve);
        }
        return s.route(this->increment_);
    }

private:
    // Room made for a decoded array before its elements arrive: a few
    // hundred bytes, so that a nested array's count costs little until its
    // elements really come.
    static constexpr int kDecodeReserve = sizeof(T) < 256 ? static_cast<int>(256 / sizeof(T)) : 1;
};
