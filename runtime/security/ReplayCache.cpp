/*
 * Remembers which machine and nonce pairs were used, under one mutex. Each entry sits in both
 * maps, seen_ to find duplicates and byExpiry_ to drop old ones from the front, so the two must
 * change together.
 */
#include "runtime/security/ReplayCache.h"

bool ReplayCache::firstUse(const string &machine, const std::string &nonce, time_t expiresAt,
                           time_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    // The comparison is strict, so an entry is still held in the second it expires.
    while (!byExpiry_.empty() && byExpiry_.begin()->first < now) {
        seen_.erase(byExpiry_.begin()->second);
        byExpiry_.erase(byExpiry_.begin());
    }
    // The name is taken as a C string and cannot contain the zero byte, so the separator keeps
    // "ab" with "c" apart from "a" with "bc".
    std::string key = std::string(machine.c_str()) + '\0' + nonce;
    // A duplicate leaves here before byExpiry_ is touched, which keeps the first entry and its
    // expiry.
    if (!seen_.emplace(key, expiresAt).second) return false;
    byExpiry_.emplace(expiresAt, key);
    return true;
}

// May count expired entries, since only firstUse drops them.
size_t ReplayCache::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_.size();
}
