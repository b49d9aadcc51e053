// The big-endian wire form of the signed messages (user credentials,
// datagrams): numbers of fixed width and texts with a 2-byte length,
// written onto a byte vector and read back with every length checked
// against what is left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/String.h"

namespace WireFormat {
inline void putInt(std::vector<char> &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline void putBytes(std::vector<char> &out, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    out.insert(out.end(), p, p + n);
}

inline void putText(std::vector<char> &out, const string &text) {
    putInt(out, static_cast<uint64_t>(text.length()), 2);
    putBytes(out, text.c_str(), static_cast<size_t>(text.length()));
}

class Reader {
  public:
    Reader(const char *data, size_t size) : data_(data), size_(size) {}
    explicit Reader(const std::vector<char> &in) : Reader(in.data(), in.size()) {}
    bool bytes(size_t n, const char *&at) {
        if (n > size_ - pos_) return false;
        at = data_ + pos_;
        pos_ += n;
        return true;
    }
    bool number(int width, uint64_t &v) {
        const char *at = nullptr;
        if (!bytes(static_cast<size_t>(width), at)) return false;
        v = 0;
        for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
        return true;
    }
    // A text of 1..maxBytes bytes without a NUL.
    bool text(size_t maxBytes, string &out) {
        uint64_t n = 0;
        const char *at = nullptr;
        if (!number(2, n) || n == 0 || n > maxBytes || !bytes(n, at)) return false;
        if (memchr(at, '\0', n)) return false;
        out = string(std::string(at, n).c_str());
        return true;
    }
    size_t pos() const { return pos_; }
    bool atEnd() const { return pos_ == size_; }

  private:
    const char *data_;
    size_t size_;
    size_t pos_ = 0;
};
}  // namespace WireFormat
