/*
 * Keeps fair-share entries as records of one key kind, leaving storage to the inherited
 * named-record calls. Each call passes its own signature as text along with the kind, and clear()
 * builds its removals itself from the keys read.
 */
#include "runtime/store/FairShareQueue.h"

#include <vector>

int FairShareQueue::store(const string &name, Element &data, Pending *pending) {
    return storeNamed("int FairShareQueue::store(const string&, Element&)", QueueKey::kFairShare,
                      name, data, pending);
}

int FairShareQueue::remove(const string &name) {
    return removeNamed("int FairShareQueue::remove(const string&)", QueueKey::kFairShare, name);
}

int FairShareQueue::clear(Pending *pending) {
    static const char *const fn = "int FairShareQueue::clear()";
    std::vector<QueueKey::Key> keys;
    if (readKeys(fn, keys) != 0) return -1;
    std::vector<Write> writes;
    // Keys of other kinds are skipped, so their records stay. The key is moved from only after its
    // kind was read.
    for (QueueKey::Key &k : keys)
        if (QueueKey::kindOf(k) == QueueKey::kFairShare) {
            Write w;
            w.key = std::move(k);
            w.remove = true;
            writes.push_back(std::move(w));
        }
    return writes.empty() ? 0 : writeRecords(fn, std::move(writes), pending);
}

int FairShareQueue::scan(const std::function<int(const string &, Element *)> &callback) {
    return scanNamed("int FairShareQueue::scan(int (*)(const string&, Element*))",
                     QueueKey::kFairShare, [&](const string &name, Element *data) {
                         // The callback's own result is dropped: true is answered for every entry.
                         callback(name, data);
                         return true;
                     });
}
