/*
 * Turns peer addresses into host names and remembers each answer for 60 seconds. The first thread
 * to ask for an address marks its entry as resolving, drops the mutex for the resolver call and
 * then fills the entry in; others asking for that address sleep on the condition variable until it
 * is done. All access to the table happens under the one mutex.
 */
#include "runtime/net/HostNameCache.h"

#include <netdb.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {
using Clock = std::chrono::steady_clock;
// Long enough to spare the resolver under a burst of requests, short
// enough that a renamed machine is seen soon.
constexpr auto kKeepFor = std::chrono::seconds(60);
// Peer addresses come from outside: the table stays bounded.
constexpr size_t kMaxEntries = 4096;

struct Entry {
    string name;
    Clock::time_point expires;
    // While true, name and expires hold no answer yet and makeRoom must leave the entry alone.
    bool resolving = false;
};

// Never destroyed: connection threads may still ask while the process exits.
struct Table {
    std::mutex mutex;
    std::condition_variable resolved;
    std::unordered_map<std::string, Entry> entries;
};
Table &table = *new Table;
std::mutex &mutex = table.mutex;
std::condition_variable &resolved = table.resolved;
std::unordered_map<std::string, Entry> &entries = table.entries;

// Asks for a real name first and falls back to the numeric form; empty when both fail. It may
// block for long, so it is called without the mutex.
string lookUp(const sockaddr *addr, socklen_t len) {
    char host[NI_MAXHOST];
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
        return string(host);
    if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        return string(host);
    return string();
}

// The address bytes alone: the port differs per connection.
std::string keyOf(const sockaddr *addr) {
    if (addr->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(addr);
        return std::string(reinterpret_cast<const char *>(&in->sin_addr), sizeof in->sin_addr);
    }
    auto *in6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    // The scope id is included because the same link-local address can belong to different
    // machines on different interfaces. IPv6 keys are longer than the 4-byte IPv4 keys, so the two
    // cannot collide.
    return std::string(reinterpret_cast<const char *>(&in6->sin6_addr), sizeof in6->sin6_addr) +
           std::string(reinterpret_cast<const char *>(&in6->sin6_scope_id),
                       sizeof in6->sin6_scope_id);
}

// Needs the mutex held. At 4096 entries it first drops the expired ones and, if that frees
// nothing, every entry not being resolved. Those in progress stay, as their waiters depend on
// them.
void makeRoom(Clock::time_point now) {
    if (entries.size() < kMaxEntries) return;
    for (auto it = entries.begin(); it != entries.end();)
        it = (!it->second.resolving && it->second.expires <= now) ? entries.erase(it) : ++it;
    if (entries.size() < kMaxEntries) return;
    for (auto it = entries.begin(); it != entries.end();)
        it = it->second.resolving ? ++it : entries.erase(it);
}
}  // namespace

namespace HostNameCache {
string nameOf(const sockaddr *addr, socklen_t len) {
    if (!addr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6)) return string();
    // keyOf reads the whole address structure, so a shorter one is turned away first.
    if (len < (addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)))
        return string();
    const std::string key = keyOf(addr);
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        auto it = entries.find(key);
        if (it == entries.end()) break;
        if (it->second.resolving) {
            // The wait releases the mutex, so the entry may have changed or gone by the time it
            // returns; the loop finds it afresh.
            resolved.wait(lock);
            continue;
        }
        if (it->second.expires > Clock::now()) return it->second.name;
        entries.erase(it);
        break;
    }
    makeRoom(Clock::now());
    entries[key].resolving = true;
    lock.unlock();
    string name = lookUp(addr, len);
    lock.lock();
    // Found by key again because the table may have changed during the lookup. The resolving mark
    // has kept the entry from being erased.
    Entry &entry = entries[key];
    entry.name = name;
    // The time runs from the answer, so a slow lookup does not shorten it. An empty result is kept
    // just as long.
    entry.expires = Clock::now() + kKeepFor;
    entry.resolving = false;
    lock.unlock();
    // One condition variable serves all addresses, so everyone is woken; those waiting for another
    // address go back to sleep.
    resolved.notify_all();
    return name;
}
}  // namespace HostNameCache
