/*
 * Keeps one Credential object per distinct identity: share() finds candidates by hash, confirms
 * one by full comparison, and either takes a reference on it or stores a copy. The pool holds a
 * reference of its own on each entry, so a count of 1 marks an identity nobody else holds, and the
 * sweep drops those.
 */
#include "runtime/security/CredentialPool.h"

#include <atomic>
#include <functional>
#include <string_view>

namespace {
constexpr const char *kPoolLabel = "CredentialPool";

std::atomic<CredentialPool *> pool{nullptr};

// Only the name and ids are hashed. Identities that differ in groups, home directory or flags
// share a bucket and are told apart by sameCredential.
size_t identityHash(const Credential &c) {
    size_t h = std::hash<std::string_view>()(c.userName());
    h ^= (static_cast<size_t>(c.uid()) << 1) ^ (static_cast<size_t>(c.gid()) << 33);
    return h;
}

bool sameCredential(const Credential &a, const Credential &b) {
    return a.sameIdentity(b) && a.errorMsg() == b.errorMsg();
}
}  // namespace

void CredentialPool::enable() {
    static std::once_flag once;
    std::call_once(once, [] { pool.store(new CredentialPool); });
}

CredentialPool *CredentialPool::enabled() {
    return pool.load(std::memory_order_acquire);
}

Credential *CredentialPool::share(const Credential &c, const char *label) {
    const size_t hash = identityHash(c);
    std::lock_guard<std::mutex> guard(lock_);
    auto [from, to] = byHash_.equal_range(hash);
    for (auto it = from; it != to; ++it) {
        if (!sameCredential(*it->second, c)) continue;
        it->second->get_ref(label);
        return it->second;
    }
    // Sweeping only at the threshold spreads its cost: if 100 identities survive, the next sweep
    // waits for 200; if 10 survive, for 64.
    if (byHash_.size() >= sweepAt_) {
        sweepLocked();
        sweepAt_ = std::max(kMinSweep, 2 * byHash_.size());
    }
    auto *copy = new Credential;
    *copy = c;
    copy->get_ref(kPoolLabel);
    copy->get_ref(label);
    byHash_.emplace(hash, copy);
    return copy;
}

size_t CredentialPool::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return byHash_.size();
}

void CredentialPool::sweepLocked() {
    // Only the pool hands out a pooled credential, under this lock, so one
    // it alone holds cannot gain a holder meanwhile.
    for (auto it = byHash_.begin(); it != byHash_.end();) {
        if (it->second->refCount() != 1) {
            ++it;
            continue;
        }
        it->second->rel_ref(kPoolLabel);
        it = byHash_.erase(it);
    }
}
