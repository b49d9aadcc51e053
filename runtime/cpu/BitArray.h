// BitArray: a set of CPU numbers (0 and up) that grows with the highest
// number it holds. The CPU inventory keeps its available CPUs, each NUMA
// node's and each core's CPUs in one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BitArray {
  public:
    // The highest CPU number a set takes: a larger one in a file name or
    // text is not a CPU of any machine this runs on, and would size the
    // set from outside input.
    static constexpr int kMaxBit = 65535;

    BitArray() = default;

    // False (and nothing set) for a number below 0 or above kMaxBit.
    bool set(int bit);
    void clear(int bit);
    bool test(int bit) const;
    void clearAll() { words_.clear(); }
    int count() const;
    bool empty() const { return count() == 0; }
    // The numbers held, ascending.
    std::vector<int> bits() const;
    // Keeps only the numbers other holds too.
    void intersect(const BitArray &other);
    // Takes out the numbers other holds.
    void subtract(const BitArray &other);
    // The numbers as ranges, "0-3,8,10-11"; "" when empty.
    std::string text() const;

    bool operator==(const BitArray &other) const;
    bool operator!=(const BitArray &other) const { return !(*this == other); }

  private:
    void trim();
    std::vector<uint64_t> words_;
};
