/*
 * Keeps a set of small integers as 64-bit words, number n being bit n % 64 of word n / 64. Numbers
 * past the last word count as absent, so reads need no growth and only set lengthens the vector.
 * The operations that take numbers out end with trim, because operator== compares the words
 * directly and a zero word left at the end would make equal sets differ.
 */
#include "runtime/cpu/BitArray.h"

#include <algorithm>

bool BitArray::set(int bit) {
    if (bit < 0 || bit > kMaxBit) return false;
    const size_t word = static_cast<size_t>(bit) / 64;
    // The range test comes first, so kMaxBit bounds this growth. For bit 70 the vector gets two
    // words and bit 6 of word 1 is set.
    if (words_.size() <= word) words_.resize(word + 1, 0);
    words_[word] |= uint64_t{1} << (bit % 64);
    return true;
}

void BitArray::clear(int bit) {
    if (bit < 0 || static_cast<size_t>(bit) / 64 >= words_.size()) return;
    words_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
    trim();
}

bool BitArray::test(int bit) const {
    if (bit < 0 || static_cast<size_t>(bit) / 64 >= words_.size()) return false;
    return (words_[bit / 64] >> (bit % 64)) & 1;
}

int BitArray::count() const {
    int n = 0;
    for (uint64_t w : words_) n += __builtin_popcountll(w);
    return n;
}

std::vector<int> BitArray::bits() const {
    std::vector<int> out;
    // v &= v - 1 drops the lowest set bit, so each pass yields one number and __builtin_ctzll
    // never sees 0.
    for (size_t w = 0; w < words_.size(); ++w)
        for (uint64_t v = words_[w]; v; v &= v - 1)
            out.push_back(static_cast<int>(w * 64 + __builtin_ctzll(v)));
    return out;
}

void BitArray::intersect(const BitArray &other) {
    // Words that other lacks count as zero, so ours beyond its length can go.
    words_.resize(std::min(words_.size(), other.words_.size()));
    for (size_t w = 0; w < words_.size(); ++w) words_[w] &= other.words_[w];
    trim();
}

void BitArray::subtract(const BitArray &other) {
    const size_t n = std::min(words_.size(), other.words_.size());
    for (size_t w = 0; w < n; ++w) words_[w] &= ~other.words_[w];
    trim();
}

std::string BitArray::text() const {
    std::string out;
    const std::vector<int> all = bits();
    for (size_t i = 0; i < all.size();) {
        // i to j is a run of consecutive numbers; a run of one prints without a dash.
        size_t j = i;
        while (j + 1 < all.size() && all[j + 1] == all[j] + 1) ++j;
        if (!out.empty()) out += ',';
        out += std::to_string(all[i]);
        if (j > i) out += '-' + std::to_string(all[j]);
        i = j + 1;
    }
    return out;
}

bool BitArray::operator==(const BitArray &other) const { return words_ == other.words_; }

// Equal sets compare equal whatever they once held: no zero words at the end.
void BitArray::trim() {
    while (!words_.empty() && words_.back() == 0) words_.pop_back();
}
