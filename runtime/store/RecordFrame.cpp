/*
 * Wraps a payload in a header that ties it to its key, and unwraps it only when everything agrees.
 * seal writes magic, length and digest ahead of the payload; check verifies them in that order,
 * the cheap tests before the digest, and open adds a copy of the payload.
 */
#include "runtime/store/RecordFrame.h"

#include <cstring>

#include "runtime/store/Digest.h"

namespace RecordFrame {
namespace {

constexpr char kMagic[4] = {'T', 'Q', 'R', '1'};
constexpr size_t kDigestBytes = 16;

bool digestFor(const std::vector<char> &key, const char *payload, size_t length,
               unsigned char *out) {
    // Hashing the key's length fixes where the key ends: key "ab" with payload "c" and key "a"
    // with payload "bc" would otherwise hash the same bytes.
    uint32_t keyLength = static_cast<uint32_t>(key.size());
    Digest d;
    if (!digestOf({{&keyLength, sizeof keyLength}, {key.data(), key.size()}, {payload, length}}, d))
        return false;
    std::memcpy(out, d.data(), kDigestBytes);
    return true;
}

void putLength(char *at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
}

uint32_t getLength(const char *at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

}  // namespace

bool seal(const std::vector<char> &key, const std::vector<char> &payload, std::vector<char> &out) {
    // The length field has four bytes; a larger size would be cut short in it.
    if (payload.size() > UINT32_MAX) return false;
    out.assign(kHeaderSize, 0);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    putLength(out.data() + 4, static_cast<uint32_t>(payload.size()));
    if (!digestFor(key, payload.data(), payload.size(),
                   reinterpret_cast<unsigned char *>(out.data() + 8)))
        return false;
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

bool check(const std::vector<char> &key, const char *stored, size_t length,
           const char *&payload, size_t &payloadLength) {
    if (!stored || length < kHeaderSize || std::memcmp(stored, kMagic, sizeof kMagic) != 0)
        return false;
    payloadLength = getLength(stored + 4);
    // The test above keeps this subtraction from wrapping. The match must be exact: 124 stored
    // bytes need a length of 100, so trailing bytes fail too.
    if (payloadLength != length - kHeaderSize) return false;
    unsigned char expected[kDigestBytes];
    if (!digestFor(key, stored + kHeaderSize, payloadLength, expected) ||
        std::memcmp(expected, stored + 8, kDigestBytes) != 0)
        return false;
    // Points into stored, so it is valid only as long as that buffer is.
    payload = stored + kHeaderSize;
    return true;
}

bool open(const std::vector<char> &key, const char *stored, size_t length,
          std::vector<char> &payload) {
    payload.clear();
    const char *at = nullptr;
    size_t n = 0;
    if (!check(key, stored, length, at, n)) return false;
    payload.assign(at, at + n);
    return true;
}

}  // namespace RecordFrame
