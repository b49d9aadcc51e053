/*
 * Keeps one set of tallies for each machine name, created the first time the name is asked for and
 * not removed afterwards, so a reference from of() can be kept. One lock covers the name map,
 * another the tallies of every machine.
 */
#include "runtime/net/TransActionCounter.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/model/Machine.h"

namespace {
struct Counters {
    std::mutex lock;
    std::map<string, std::unique_ptr<TransActionCounter>> byName;
};
Counters &counters() {
    // Never destroyed, so a thread still counting while the process exits finds the map intact.
    static Counters *c = new Counters;
    return *c;
}
std::mutex countLock;
}  // namespace

TransActionCounter &TransActionCounter::of(const Machine *peer) {
    return of(peer ? peer->name() : string());
}

TransActionCounter &TransActionCounter::of(const string &machineName) {
    Counters &c = counters();
    std::lock_guard<std::mutex> guard(c.lock);
    auto &slot = c.byName[machineName];
    if (!slot) slot = std::make_unique<TransActionCounter>();
    return *slot;
}

void TransActionCounter::incrData(int kind) {
    if (kind < 0 || kind >= kKinds) return;
    std::lock_guard<std::mutex> guard(countLock);
    ++counts_[kind];
}

long TransActionCounter::data(int kind) const {
    if (kind < 0 || kind >= kKinds) return 0;
    std::lock_guard<std::mutex> guard(countLock);
    return counts_[kind];
}
