// QueueJournal: the write-ahead journal of a queue file ("<path>.log"). The
// dbm pair is a checkpoint that is never changed in place; every change
// after it is appended here, and a sync of this one file makes a batch of
// changes durable. The journal starts with a header naming the generation
// of the checkpoint it belongs to; each record is framed with its length
// and a digest (over the generation, the length and the body), so a record
// torn by a crash or left over from another generation is recognised and
// the journal is read only up to its last sound record.
//
// The journal is also the queue's lock: a writer holds an exclusive lock on
// it, a reader a shared one, and the file is never replaced.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/QueueKey.h"

// One change to a queue: the key's new value, or (value null) its removal.
struct QueueChange {
    const QueueKey::Key *key;
    const std::vector<char> *value;
};

class QueueJournal {
  public:
    static constexpr off_t kHeaderSize = 4 + 8 + 16;

    // A sound record found by replay: where its value lies in the file.
    struct Record {
        QueueKey::Key key;
        bool remove;
        off_t valueOffset;
        uint32_t valueLength;
    };

    static string pathOf(const string &queue) { return queue + ".log"; }

    // Opens and locks the journal of the queue at path; a writer creates it
    // when it is missing and create is set (its name then made durable). A
    // reader of a queue without a journal gets one with no records. Null
    // with errno (EBUSY: another process holds a conflicting lock).
    static std::unique_ptr<QueueJournal> open(const string &path, bool writer, bool create,
                                              mode_t mode);
    // A new journal of generation under name (emptied if it exists),
    // locked for writing, its header written but not yet synced: the
    // journal a checkpoint written beside the queue's use goes on with.
    // Null with errno.
    static std::unique_ptr<QueueJournal> create(const string &name, mode_t mode,
                                                uint64_t generation);
    // Renames the file to name and makes the new name durable: 0; -1 with
    // errno when the name stands as before; -2 when it was renamed but may
    // not be durable.
    int moveTo(const string &name);

    // The generation of a sound header; false when the file has none (new,
    // empty, or torn while it was restarted).
    bool generation(uint64_t &out) const;
    // Calls found for each sound record of the header's generation, in
    // order. A writer cuts the file after the last one, so that appends go
    // on from there. 0, or -1 with errno when the file cannot be read.
    int replay(const std::function<void(Record &)> &found);
    // Appends the changes with one write, not yet synced; the offset of
    // each stored value (0 for a removal). 0, or -1 with errno and the
    // journal as it was.
    int append(const std::vector<QueueChange> &changes, std::vector<off_t> &valueOffsets);
    // The value bytes at offset; 0 or -1 with errno.
    int read(off_t offset, uint32_t length, std::vector<char> &out) const;
    // Everything appended so far on stable storage; 0 or -1 with errno.
    // May run beside appends and reads.
    int sync();
    // How far the journal goes now: a sync of its whole file system that
    // starts after mark() was taken makes everything up to there durable,
    // which syncedElsewhere(mark) then tells the journal.
    struct Mark {
        uint64_t journal = 0;  // which journal object (0: none)
        uint64_t restarts = 0;
        off_t end = 0;
    };
    Mark mark() const { return {id_, restarts_, end_}; }
    void syncedElsewhere(const Mark &mark);
    // The device the journal lies on: 0, or -1 with errno.
    int device(dev_t &out) const;
    // Cuts off what was appended after the last successful sync, durably.
    // After a failed sync those bytes cannot be trusted to reach the disk
    // (the system may drop them and not write them again), so nothing may
    // be appended behind them. 0 or -1 with errno.
    int discardUnsynced();
    // Empties the journal and starts it for generation, durably; 0 or -1.
    int restart(uint64_t newGeneration);

    // Bytes in the journal; records exist beyond the header when it is
    // larger than kHeaderSize.
    off_t size() const { return end_; }
    bool hasRecords() const { return end_ > kHeaderSize; }

    // A journal replaced by another: see freeUnlinkedInSteps.
    void freeReplacedInSteps(off_t stepBytes);

  private:
    QueueJournal(std::unique_ptr<FileDesc> file, const string &path);
    // Reads the header into generation_/headerSound_ and the file's length.
    int readHeader();

    std::unique_ptr<FileDesc> file_;  // null: a reader of a queue without a journal
    string path_;
    bool writer_ = false;
    bool headerSound_ = false;
    uint64_t generation_ = 0;
    std::atomic<off_t> end_{0};     // read by a sync beside an append
    std::atomic<off_t> synced_{0};  // the end as of the last successful sync
    uint64_t restarts_ = 0;         // a mark of an earlier journal says nothing of this one
    uint64_t id_;                   // nor one of another journal object
};
