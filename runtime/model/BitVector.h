// BitVector: a set of integer codes over one contiguous range, from its
// first code for its length. A machine keeps the specification codes of
// its changed fields in one; the job-key pool keeps its keys in one.
// Codes outside the range are never recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class BitVector {
  public:
    explicit BitVector(int firstCode = 0, int length = 0) { reset(firstCode, length); }

    int firstCode() const { return first_; }
    int length() const { return length_; }

    // Gives the vector a new range with every bit clear.
    void reset(int firstCode, int length) {
        first_ = firstCode;
        length_ = length > 0 ? length : 0;
        words_.assign((static_cast<size_t>(length_) + 63) / 64, 0);
    }

    bool contains(int code) const { return index(code) >= 0; }

    // Records code; false (and nothing recorded) when it lies outside.
    bool set(int code) {
        long long i = index(code);
        if (i < 0) return false;
        words_[i / 64] |= bit(i);
        return true;
    }

    // Forgets code; false when it lies outside.
    bool clear(int code) {
        long long i = index(code);
        if (i < 0) return false;
        words_[i / 64] &= ~bit(i);
        return true;
    }

    bool test(int code) const {
        long long i = index(code);
        return i >= 0 && (words_[i / 64] & bit(i)) != 0;
    }

    void clearAll() { words_.assign(words_.size(), 0); }

    int count() const {
        int n = 0;
        for (uint64_t w : words_) n += __builtin_popcountll(w);
        return n;
    }

    // The recorded codes in increasing order.
    std::vector<int> codes() const {
        std::vector<int> out;
        for (long long i = 0; i < length_; ++i)
            if (words_[i / 64] & bit(i)) out.push_back(static_cast<int>(first_ + i));
        return out;
    }

  private:
    // Position of code in the range, -1 outside; computed wide so that
    // codes far from the range cannot overflow.
    long long index(int code) const {
        long long i = static_cast<long long>(code) - first_;
        return (i >= 0 && i < length_) ? i : -1;
    }
    static uint64_t bit(long long i) { return uint64_t{1} << (i % 64); }

    int first_ = 0;
    int length_ = 0;
    std::vector<uint64_t> words_;
};
