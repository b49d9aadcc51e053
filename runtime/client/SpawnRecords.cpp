/*
 * Reads one record straight from a descriptor and returns its first integer, taking no byte beyond
 * the record's end.
 */
#include "runtime/client/SpawnRecords.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {
constexpr uint32_t kLastFragment = 0x80000000u;
// A starter's records here hold one or two ints.
constexpr uint32_t kMaxRecord = 64;

// A read may deliver fewer bytes than asked, so it repeats until n have come; end of file before
// that is a failure.
bool readExactly(int fd, char *buf, size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
}  // namespace

namespace SpawnRecords {
bool readIntRecord(int fd, int &value) {
    std::vector<char> body;
    for (;;) {
        uint32_t marker = 0;
        if (!readExactly(fd, reinterpret_cast<char *>(&marker), 4)) return false;
        marker = ntohl(marker);
        const uint32_t length = marker & ~kLastFragment;
        // Checked before resizing, so a bad length cannot cause a large allocation or a long wait.
        if (body.size() + length > kMaxRecord) return false;
        const size_t at = body.size();
        body.resize(at + length);
        if (length > 0 && !readExactly(fd, body.data() + at, length)) return false;
        // Marker 0x80000004 means a last fragment of 4 bytes. A record with no data is skipped and
        // reading goes on.
        if ((marker & kLastFragment) && !body.empty()) break;
        if (marker & kLastFragment) body.clear();
    }
    if (body.size() < 4) return false;
    uint32_t v;
    memcpy(&v, body.data(), 4);
    value = static_cast<int>(ntohl(v));
    return true;
}
}  // namespace SpawnRecords
