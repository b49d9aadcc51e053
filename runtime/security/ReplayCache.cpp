#include "runtime/security/ReplayCache.h"

bool ReplayCache::firstUse(const string &machine, const std::string &nonce, time_t expiresAt,
                           time_t now) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second < now)
            it = seen_.erase(it);
        else
            ++it;
    }
    std::string key = std::string(machine.c_str()) + '\0' + nonce;
    return seen_.emplace(key, expiresAt).second;
}

size_t ReplayCache::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_.size();
}
