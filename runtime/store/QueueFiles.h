// QueueFiles: the files of one queue, safe against a crash or power cut at
// any moment. The dbm pair ("<path>.dir", "<path>.pag") is a checkpoint
// that is never changed in place; every change after it is appended to the
// journal ("<path>.log", QueueJournal), which one sync makes durable. An
// index in memory (key -> where the live value lies: the checkpoint or an
// offset in the journal) overlays the checkpoint for reads; it holds no
// record bodies.
//
// When the journal outgrows the checkpoint (and at least kMinJournal), the
// owner writes a new checkpoint: the live records go into a new pair that
// replaces the old one, and a new journal of the new generation takes the
// old one's place. Opening reads the checkpoint and replays the journal of
// its generation up to the last sound record; a journal of an older
// generation is already contained in the checkpoint.
//
// The checkpoint is written beside the queue's use: beginCheckpoint()
// takes a copy of the index and starts the new journal under a hidden
// name, and every change applied from then on goes into both journals.
// writeCheckpoint() then writes and syncs the new pair from the copy; a
// sync meanwhile syncs the old journal only (the new one is not in use
// yet). From syncBothJournals() on a sync syncs both, and renameJournal()
// syncs the new journal (now holding every change made durable in the old
// one) and puts it in place, durably. Neither writeCheckpoint nor
// renameJournal needs the owner's lock. finishCheckpoint() renames the
// pair into place and switches to the new files. A crash between the two
// renames leaves a journal one generation ahead of the pair with the new
// pair still under its hidden name: opening installs it.
//
// Not thread-safe, except that sync() may run beside the other calls, and
// writeCheckpoint() and renameJournal() beside any but the other
// checkpoint steps; the queue object serialises them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <memory_resource>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/store/QueueIndexKey.h"
#include "runtime/store/QueueJournal.h"
#include "runtime/store/QueueKey.h"

class QueueDbm;

class QueueFiles {
  public:
    static constexpr off_t kMinJournal = 16 << 20;
    // A new checkpoint is written out to the disk in pieces of this size.
    static constexpr size_t kWriteBackBytes = 1 << 18;
    // A replaced file's blocks are freed in steps of this size.
    static constexpr off_t kFreeStepBytes = 8 << 20;

    ~QueueFiles();
    QueueFiles(const QueueFiles &) = delete;
    QueueFiles &operator=(const QueueFiles &) = delete;

    // Opens the queue's files (open(2) flags: O_RDONLY to read only, O_CREAT
    // to create, O_TRUNC to empty, O_EXCL to refuse an existing queue). A
    // writer locks the queue against other processes (EBUSY). Null with
    // errno set.
    // With keepValues the checkpoint's values are read with its keys, in
    // one walk in the file's order, and kept in memory until
    // releaseMapping() (or the next checkpoint): a start that reads every
    // record then looks up none in the dbm.
    static std::unique_ptr<QueueFiles> open(const string &path, int flags, mode_t mode,
                                            bool keepValues = false);

    // The value of key: 1 found, 0 absent, -1 error (errno).
    int fetch(const QueueKey::Key &key, std::vector<char> &value) const;
    // The values kept since the open (null when none are): whoever holds
    // this keeps them, also past releaseMapping or a checkpoint.
    std::shared_ptr<const void> keptValues() const { return kept_; }
    // The value of key where it lies in memory (among the values kept,
    // valid while keptValues() is held), or else copied into copy: 1
    // found, 0 absent, -1 error (errno).
    int view(const QueueKey::Key &key, const char *&data, size_t &size,
             std::vector<char> &copy) const;
    // The live keys, in key order.
    void keys(std::vector<QueueKey::Key> &out) const;
    // Bytes of key and value of a live record; 0 when absent.
    long long recordSize(const QueueKey::Key &key) const;
    // Whether key has a live record (the index alone, no read).
    bool contains(const QueueKey::Key &key) const { return index_.count(key) > 0; }
    // Calls f(data, size) for each live key that begins with prefix, in key
    // order (the index alone, no read).
    template <class F>
    void eachKeyWithPrefix(const QueueKey::Key &prefix, F &&f) const {
        for (auto at = index_.lower_bound(prefix); at != index_.end(); ++at) {
            const QueueIndexKey &k = at->first;
            if (k.size() < prefix.size() ||
                std::memcmp(k.data(), prefix.data(), prefix.size()) != 0)
                return;
            f(k.data(), k.size());
        }
    }
    // Applies the changes in order (appended, durable after sync()); 0, or
    // -1 with errno and nothing changed.
    int apply(const std::vector<QueueChange> &changes);
    // Everything applied so far on stable storage; 0 or -1 with errno.
    int sync();
    // After a failed sync: cuts the journal back to what the last
    // successful sync made durable (QueueJournal::discardUnsynced); the
    // files are to be opened again afterwards. 0 or -1 with errno.
    int discardUnsynced() { return journal_->discardUnsynced(); }
    // See QueueJournal::mark; next: the journal a checkpoint started.
    struct Mark {
        QueueJournal::Mark journal, next;
    };
    Mark syncMark() const;
    void syncedElsewhere(const Mark &mark);
    // The device the files lie on, or -1 with errno.
    int device(dev_t &out) const { return journal_->device(out); }

    // After every record was read: the values kept since the open go, and
    // the checkpoint is read without mapping it from now on, so that its
    // pages leave the process. 0 or -1.
    int releaseMapping();
    // True when the journal has grown enough for a new checkpoint.
    bool checkpointDue() const;
    // Writes a new checkpoint of every live record (durable, like a sync)
    // and starts the journal again: the four steps below in one. 0; -1
    // with errno when it failed and the files are still in use as before;
    // -2 when it failed midway and the files must be opened again.
    int checkpoint();
    // The steps (see above); each answers as checkpoint() does. After a -1
    // of writeCheckpoint or renameJournal the caller abandons the
    // checkpoint; after a -2 the files are to be opened again.
    // beginCheckpoint and finishCheckpoint with no sync running.
    int beginCheckpoint();
    int writeCheckpoint();
    void syncBothJournals() { syncNext_ = true; }
    int renameJournal();
    int finishCheckpoint();
    void abandonCheckpoint();
    // From any thread: a checkpoint written from now on stops before its
    // pair is complete (writeCheckpoint fails with ECANCELED), for an owner
    // that closes with the journal as it is, which holds every record.
    void stopCheckpoints() { stopped_ = true; }
    // The files a finished or abandoned checkpoint let go of. Closing the
    // last descriptor of a replaced file frees its blocks, which takes long
    // for a big one (and longer where the file system discards them): the
    // caller closes them, by letting what this answers go, without its lock.
    struct Retired {
        std::unique_ptr<QueueJournal> journal;
        std::unique_ptr<QueueDbm> checkpoint;
    };
    Retired takeRetired();
    // Frees the retired files' blocks in steps and closes them.
    static void release(Retired &&retired);
    // A change could not be added to the new journal: the checkpoint
    // started is of no use.
    bool checkpointSpoiled() const { return nextFailed_; }
    // True when changes were applied since the last checkpoint.
    bool hasJournalRecords() const { return journal_->hasRecords(); }

    // Bytes of the live records' keys and values.
    long long dataSize() const;
    // Bytes of the checkpoint and the journal; -1 on failure.
    long long fileSize() const;
    bool readOnly() const { return readOnly_; }

  private:
    class ValueCopies;
    struct Location {
        off_t offset;  // in the journal, or of a kept value in the copies
        uint32_t length;
        bool inJournal;
        bool kept = false;  // a checkpoint value kept since the open
    };
    // Two entries per queued one-step job: kept in 64-byte nodes from a
    // pool of the index's own (no allocation header per entry).
    using Index = std::pmr::map<QueueIndexKey, Location, QueueIndexKey::Less>;

    QueueFiles(const string &path, mode_t mode, bool readOnly);
    // Creates an empty checkpoint of generation and starts the journal.
    int createEmpty(uint64_t generation);
    // Opens the checkpoint in place and indexes its records (keeping their
    // values with keepValues).
    int loadCheckpoint(bool keepValues);
    // Replays or restarts the journal, as its generation says.
    int loadJournal();
    void place(const QueueKey::Key &key, const Location &at);
    void drop(const QueueKey::Key &key);
    // Counts a record's bytes into dataSize_ with sign +1 or -1.
    void account(size_t keySize, uint32_t length, int sign) {
        dataSize_ += sign * static_cast<long long>(keySize + length);
    }

    string path_;
    mode_t mode_;
    bool readOnly_;
    std::unique_ptr<QueueJournal> journal_;
    // While a checkpoint is written: the journal it starts, whether a
    // change failed to reach it, the index as of its start, and where the
    // changes since then lie in the new journal.
    std::unique_ptr<QueueJournal> next_;
    bool nextFailed_ = false;
    std::atomic<bool> syncNext_{false};
    std::atomic<bool> stopped_{false};
    std::vector<std::pair<QueueIndexKey, Location>> snapshot_;
    std::pmr::unsynchronized_pool_resource indexPool_;
    Index nextIndex_{&indexPool_};
    std::unique_ptr<QueueDbm> checkpoint_;
    // The checkpoint's values as the open read them, while kept.
    std::shared_ptr<ValueCopies> kept_;
    Retired retired_;
    uint64_t generation_ = 0;
    // Built in place and torn down by hand: with no key on the heap its
    // entries have nothing to free, and the pool gives them all back at
    // once, without a walk of the tree (a big queue's close at exit).
    union {
        Index index_;
    };
    size_t heapKeys_ = 0;
    long long dataSize_ = 0;
    off_t checkpointAt_ = kMinJournal;
};
