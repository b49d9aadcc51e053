// Objects kept by name in a queue file: one record each, holding the
// object's element form.
#include <algorithm>
#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/store/JobQueue.h"
#include "runtime/stream/ZqStream.h"

// Packs the object into one write under a key made from kind and name, and passes it with pending
// to writeRecords. An object that cannot be encoded is refused with EINVAL before anything reaches
// the queue.
int JobQueue::storeNamed(const char *function, char kind, const string &name, Element &object,
                         Pending *pending) {
    if (name.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<Write> writes(1);
    writes[0].key = QueueKey::named(kind, name);
    Payload p;
    if (!p.stream().route(&object) || !p.finish(writes[0].payload)) {
        errno = EINVAL;
        return -1;
    }
    return writeRecords(function, std::move(writes), pending);
}

int JobQueue::removeNamed(const char *function, char kind, const string &name,
                          Pending *pending) {
    std::vector<Write> writes(1);
    writes[0].key = QueueKey::named(kind, name);
    // A removal is a write without a payload, so it takes the same route as a store.
    writes[0].remove = true;
    return writeRecords(function, std::move(writes), pending);
}

int JobQueue::namedExists(const char *function, char kind, const string &name) {
    std::vector<char> payload;
    int found = readRecord(function, QueueKey::named(kind, name), payload);
    // A damaged record is still a record of that name.
    if (found < 0 && errno == EIO) return 1;
    return found;
}

// Reads all keys first and the records afterwards, one by one. The callback takes over an object
// by returning true; on false the object is deallocated here and counted as damaged. A read
// failure other than EIO ends the scan with -1, even if objects were already handed over.
int JobQueue::scanNamed(const char *function, char kind,
                        const std::function<bool(const string &, Element *)> &callback) {
    resetDamaged();
    std::vector<QueueKey::Key> keys;
    if (readKeys(function, keys) != 0) return -1;
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [kind](const QueueKey::Key &k) {
                                  return QueueKey::kindOf(k) != kind || k.size() < 2;
                              }),
               keys.end());
    std::sort(keys.begin(), keys.end());
    int handed = 0;
    for (const QueueKey::Key &k : keys) {
        // The first byte is the kind, so a key of 4 bytes yields a name of 3.
        string name(k.data() + 1, static_cast<int>(k.size() - 1));
        std::vector<char> payload;
        int found = readRecord(function, k, payload);
        if (found < 0 && errno != EIO) return -1;
        if (found == 0) continue;  // removed meanwhile
        // A record that failed with EIO gets no stream, so it falls into the same branch as one
        // that cannot be decoded.
        std::unique_ptr<NetRecordStream> s = found > 0 ? reader(std::move(payload)) : nullptr;
        Element *object = nullptr;
        if (!s || !Element::route_decode(*s, object)) {
            countDamaged(1);
            dprintfx(D::ALWAYS, "JobQueue: the record of %s in %s is damaged and is not read.\n",
                     name.c_str(), path().c_str());
            continue;
        }
        if (callback(name, object)) {
            ++handed;
            continue;
        }
        countDamaged(1);
        dprintfx(D::ALWAYS, "JobQueue: the record of %s in %s holds another kind of object.\n",
                 name.c_str(), path().c_str());
        object->deallocate();
    }
    return handed;
}
