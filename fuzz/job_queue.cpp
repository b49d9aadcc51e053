// The job-queue files: a checkpoint (dbm pair) and a journal written with
// the stores' own writers from records the input gives, then opened by a
// queue of each kind (job, reservation, fair-share; as a reader or as the
// writer that repairs them) and scanned, so that every record decoder is
// fed. With bit 3 of the first byte set the rest of the input is the
// journal file itself, beside an empty checkpoint.
//
// Records: flags (bit 0 in the checkpoint, bit 1 a removal, bit 2 the value
// stored unsealed), key length (1 byte), key, value length (2 bytes,
// big-endian), value.
#include <fcntl.h>

#include <cstdlib>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "runtime/base/Error.h"
#include "runtime/model/Job.h"
#include "runtime/model/Reservation.h"
#include "runtime/store/FairShareQueue.h"
#include "runtime/store/JobQueue.h"
#include "runtime/store/QueueCheckpoint.h"
#include "runtime/store/QueueDbm.h"
#include "runtime/store/QueueJournal.h"
#include "runtime/store/RecordFrame.h"
#include "runtime/store/ReservationQueue.h"

namespace {

struct Entry {
    bool checkpoint;
    bool remove;
    QueueKey::Key key;
    std::vector<char> value;
};

std::vector<Entry> entriesOf(const uint8_t *at, const uint8_t *end) {
    std::vector<Entry> out;
    while (end - at >= 2) {
        Entry e;
        uint8_t flags = *at++;
        size_t announced = *at++;
        size_t keyLength = std::min<size_t>(announced, end - at);
        e.key.assign(at, at + keyLength);
        at += keyLength;
        size_t valueLength = 0;
        if (end - at >= 2) {
            valueLength = std::min<size_t>((size_t{at[0]} << 8) | at[1], end - at - 2);
            at += 2;
        }
        std::vector<char> value(at, at + valueLength);
        at += valueLength;
        e.checkpoint = flags & 1;
        e.remove = (flags & 2) && !e.checkpoint;
        if ((flags & 4) || !RecordFrame::seal(e.key, value, e.value)) e.value = value;
        out.push_back(std::move(e));
    }
    return out;
}

void writeFiles(const string &path, uint64_t generation, uint64_t journalGeneration,
                const std::vector<Entry> &entries) {
    int rc = QueueCheckpoint::write(path, 0600, generation, [&](QueueDbm &db) {
        // gdbm stores no empty key or value; a queue never writes one.
        for (const Entry &e : entries)
            if (e.checkpoint && !e.key.empty() && !e.value.empty() &&
                db.store(e.key, e.value) != 0)
                return -1;
        return 0;
    });
    if (rc != 0) std::abort();
    auto journal = QueueJournal::open(path, true, true, 0600);
    if (!journal || journal->restart(journalGeneration) != 0) std::abort();
    std::vector<QueueChange> changes;
    for (const Entry &e : entries)
        if (!e.checkpoint) changes.push_back({&e.key, e.remove ? nullptr : &e.value});
    std::vector<off_t> offsets;
    if (!changes.empty() && journal->append(changes, offsets) != 0) std::abort();
}

template <class Queue, class Scan, class... Type>
void scanQueue(const string &path, int flags, Scan scan, Type... type) {
    try {
        Queue q(path.c_str(), flags, 0600, nullptr, type...);
        scan(q);
    } catch (ZqError *e) {
        delete e;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::quietLog();
    static const string path = (fuzz::scratchDir() + "/queue").c_str();
    if (size == 0) return 0;
    uint8_t how = data[0];
    for (const char *suffix : {".pag", ".dir", ".log"}) fuzz::removeFile((path + suffix).c_str());
    uint64_t generation = 1 + ((how >> 4) & 3);
    if (how & 8) {
        writeFiles(path, generation, generation, {});
        fuzz::writeFile((QueueJournal::pathOf(path)).c_str(), data + 1, size - 1);
    } else {
        // Now and then a journal of the generation before or after the checkpoint's.
        uint64_t journalGeneration = generation + ((how >> 6) == 1) - ((how >> 6) == 2);
        writeFiles(path, generation, journalGeneration, entriesOf(data + 1, data + size));
    }
    int flags = (how & 4) ? O_RDWR : O_RDONLY;
    switch (how & 3) {
        case 0:
        case 1:
            scanQueue<JobQueue>(path, flags, [](JobQueue &q) {
                q.scan([](Job *job) {
                    job->deallocate();
                    return 0;
                });
            }, JobQueue::JOB_QUEUE);
            break;
        case 2:
            scanQueue<ReservationQueue>(path, flags, [](ReservationQueue &q) {
                q.scan([](Reservation *r) {
                    r->deallocate();
                    return 0;
                });
            });
            break;
        case 3:
            scanQueue<FairShareQueue>(path, flags, [](FairShareQueue &q) {
                q.scan([](const string &, Element *e) {
                    e->deallocate();
                    return 0;
                });
            });
            break;
    }
    return 0;
}
