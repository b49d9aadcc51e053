// JobQueue: a queue file of the job-queue daemon, kept as a dbm pair
// ("<path>.dir", "<path>.pag"; gdbm's ndbm compatibility) with a journal
// beside it ("<path>.log"; see QueueFiles). It holds the
// daemon's jobs (one record per job and one per step) and the durable
// counter that hands out job numbers; ReservationQueue and FairShareQueue
// keep their objects in the same kind of file.
//
// Records are the objects' element forms, routed in the route context
// 0x26000000 and sealed with their key's digest (RecordFrame): a torn or
// damaged record is reported and never decoded.
//
// Durability: an operation that answers success is on stable storage (the
// journal is synced before the answer), and a crash or power cut at any
// moment leaves files that open again with every acknowledged change.
// Concurrent writers share syncs (GroupCommit), so many stores at once do
// not each cost one. A failed sync fails every write it covered or that
// came while it ran, and what followed the last good sync is cut off
// before the files are used again. Closing a writer folds the journal into
// the dbm pair.
//
// The object serialises its own operations; it may be used from any
// thread. When an access to the file fails, the error callback is called
// (outside the queue's lock) with the failing function's name, and error()
// answers nonzero until the file can be used again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "lib/UiList.h"
#include "runtime/base/String.h"
#include "runtime/store/GroupCommit.h"
#include "runtime/store/QueueJournal.h"
#include "runtime/store/QueueKey.h"

class Element;
class Job;
class NetRecordStream;
class QueueFiles;
class Step;
class ZqStream;

class JobQueue {
  public:
    // Queue types, kept in the file so that one kind is never opened as
    // another.
    static constexpr int JOB_QUEUE = 2;
    static constexpr int RESERVATION_QUEUE = 3;
    static constexpr int FAIR_SHARE_QUEUE = 4;

    using ErrorCallback = std::function<void(const char *function)>;

    // Opens or creates the queue at path (open(2) flags and mode; O_RDONLY
    // opens it for reading only). Throws a ZqError* (code: errno) when the
    // file cannot be opened, is in use by another writer, or holds another
    // type of queue.
    JobQueue(const char *path, int flags, int mode, ErrorCallback onError, int type);
    // The same with the daemon's callback form: callback(owner, function).
    template <class Owner>
    JobQueue(const char *path, int flags, int mode, void (*callback)(Owner *, const char *),
             Owner *owner, int type)
        : JobQueue(path, flags, mode, bind(callback, owner), type) {}
    virtual ~JobQueue();
    JobQueue(const JobQueue &) = delete;
    JobQueue &operator=(const JobQueue &) = delete;

    const string &path() const { return path_; }
    int type() const { return type_; }

    // A write whose durability is waited for later (waitDurable), so that
    // the wait shares the syncs of every writer meanwhile. A write never
    // waited for becomes durable with the queue's next sync (the records
    // are kept in the order written) or at close.
    struct Pending {
        uint64_t seq = 0;
        uint64_t opened = 0;
    };

    // The job and each of its steps under the job's job-queue key. With
    // replace 0 a job already stored under the key is refused (EEXIST).
    // 0 once durable, or -1 with errno; with pending, 0 once written.
    int store(Job &job, int replace, Pending *pending = nullptr);
    // Rewrites the job and its steps (steps that left the job are removed).
    int update(Job &job, Pending *pending = nullptr);
    // Rewrites the job's own record only (the numbers of its steps and its
    // element form), for a change of the job and none of its steps: the
    // stored step records stay as they are. Where they are not exactly the
    // records of the job's steps, or the job is not stored, the job is
    // written whole, as update() does.
    int updateJobRecord(Job &job, Pending *pending = nullptr);
    // The pending write is durable: 0, or -1 with errno (its sync failed,
    // or the files were opened again meanwhile).
    int waitDurable(const Pending &pending);
    // For a sync of the whole file system the queue lies on, run by
    // someone else (FileSystemCommit): the queue's writes so far, noted
    // before that sync starts, and once it succeeded, handed back to
    // syncedElsewhere(), which answers every write up to there durable.
    // False when there is nothing to note (no writer, no open files).
    struct SyncMark {
        uint64_t seq = 0;
        uint64_t opened = 0;
        QueueJournal::Mark journal, next;
    };
    bool syncMark(SyncMark &out);
    void syncedElsewhere(const SyncMark &mark);
    // Both as a rider of FileSystemCommit::shareWith; the queue outlives
    // the sharing.
    std::function<std::function<void()>()> syncRider();
    // The device the queue's files lie on: 0, or -1 with errno.
    int device(dev_t &out);
    // Rewrites one step of a stored job; ENOENT when its job is not stored.
    // With pending, 0 once written (waitDurable then).
    int update(Step &step, Pending *pending = nullptr);
    // Removes the job and its steps. With pending, 0 once written.
    int terminate(Job &job, Pending *pending = nullptr);
    // Calls callback once for each sound job, in job-key order; the
    // callback takes the job (its reference count is 0). Damaged records
    // are logged and skipped (damagedRecords()). The number of jobs handed
    // over, or -1 (then none was). The records are read first; the
    // callback then runs on the calling thread while other threads decode
    // the jobs after the one handed over. With registerUnknownMachines the
    // decoding runs within a Machine::RegisterUnknownMachines scope (the
    // callback only as the caller's thread is); without it, as the
    // caller's thread is.
    int scan(const std::function<int(Job *)> &callback, bool registerUnknownMachines);
    int scan(const std::function<int(Job *)> &callback);
    // The same into a list.
    int scan_all(UiList<Job> &jobs);
    // Removes whatever is stored under the key (nothing for key < 1).
    int clearJobQueueKey(int key);

    // The next number (job or reservation number), stored durably; -1 on
    // failure. Numbers start at 1 and only increase. A job queue stores its
    // counter once per block of kJobNumberBlock numbers, the next block's
    // while the current one is half used, so a restart may skip the rest
    // of a block and the block after it.
    static constexpr int kJobNumberBlock = 1024;
    int getCluster();
    // Numbers handed out from now on are above number.
    int setCluster(int number);

    // Nonzero while the file cannot be used; after a failure each call
    // tries to open the file again and to write its header back durably
    // (files that open may still refuse data).
    int error();
    // Percent of the files (dbm pair and journal) that holds live records
    // (100 for empty files).
    int efficiency();
    // Writes a new dbm pair of the live records (no dead space) and
    // restarts the journal; 0 or -1.
    int compress();
    long long dataSize();
    long long fileSize();
    // With false, closing leaves the journal as it is rather than folding
    // it into the dbm pair: it is durable, and the next open reads it
    // (for a process that ends and should end quickly).
    void setFoldAtClose(bool fold) { foldAtClose_ = fold; }
    // Records found damaged by the last scan.
    int damagedRecords() const { return damaged_; }
    // Syncs run so far (the group commit's rounds).
    uint64_t syncCount();

    // The key a job is stored under.
    static int jobKeyOf(Job &job);

  protected:
    struct Write {
        QueueKey::Key key;
        std::vector<char> payload;  // sealed on the way in
        bool remove = false;
    };

    // A record payload: an XDR record written in the job-queue route context.
    class Payload {
      public:
        Payload();
        ~Payload();
        ZqStream &stream();
        // Ends the record; false when something failed to route.
        bool finish(std::vector<char> &out);

      private:
        std::unique_ptr<NetRecordStream> s_;
    };
    // A stream that reads one payload back (positioned at its record).
    static std::unique_ptr<NetRecordStream> reader(std::vector<char> payload);
    // The same over the payload of a stored record (checked), which the
    // caller keeps for the reader's life; null when the record is not sound.
    static std::unique_ptr<NetRecordStream> frameReader(const QueueKey::Key &key, const char *frame,
                                                        size_t size);

    // Applies the writes in order and waits until they are durable. When
    // given, stored must answer true for the files as they are (asked
    // under the lock the writes are applied in), else nothing is written
    // (ENOENT).
    using StoredCheck = std::function<bool(const QueueFiles &)>;
    int writeRecords(const char *function, std::vector<Write> writes,
                     Pending *pending = nullptr, const StoredCheck &stored = nullptr);
    // The payload under key: 1, 0 absent, -1 damaged or unreadable.
    int readRecord(const char *function, const QueueKey::Key &key, std::vector<char> &payload);
    int readKeys(const char *function, std::vector<QueueKey::Key> &keys);
    // After a read of every record: see QueueFiles::releaseMapping.
    void releaseMapping();
    void countDamaged(int n) { damaged_ += n; }
    void resetDamaged() { damaged_ = 0; }

    // Objects kept under a name (reservations, fair-share data): the record
    // of kind and name holds the object's element form.
    int storeNamed(const char *function, char kind, const string &name, Element &object,
                   Pending *pending = nullptr);
    int removeNamed(const char *function, char kind, const string &name,
                    Pending *pending = nullptr);
    // 1 when a record of that name exists, 0 when not, -1 on failure.
    int namedExists(const char *function, char kind, const string &name);
    // Every record of the kind, in name order: the name and a new element
    // made by the factories; the callback answers whether it took the
    // element (one it refuses is deallocated and counted as damaged).
    // Damaged records are logged and counted. The number taken, or -1.
    int scanNamed(const char *function, char kind,
                  const std::function<bool(const string &, Element *)> &callback);

  private:
    // The step numbers the job record of key lists: 1, 0 when there is
    // none, -1 (errno EIO: the record is damaged).
    int storedSteps(const char *function, int key, std::vector<int> &numbers);
    // The same, or, when the job record cannot be read, the numbers of the
    // key's step records (1: a job record exists, readable or not). Step
    // records left without a job record by an interrupted write are not
    // looked for here; the next scan drops them.
    int listedOrFoundSteps(const char *function, int key, std::vector<int> &numbers);
    int writeJob(const char *function, Job &job, const std::vector<int> &oldSteps,
                 Pending *pending, const StoredCheck &stored = nullptr);
    // The job's record under key, listing numbers; false when the job does
    // not route.
    static bool jobRecordWrite(Job &job, int key, const std::vector<int> &numbers, Write &out);
    int removeKey(const char *function, int key, Pending *pending = nullptr);
    // A stored record in memory: among the values the files keep, or in
    // a copy of the reader's own.
    struct Frame {
        const char *data = nullptr;
        size_t size = 0;
        std::vector<char> copy;
    };
    // The stored (framed, not yet checked) job record of key, and the
    // numbers and records of the steps it lists added to numbers and
    // steps, all of one version (read under one hold of the lock, which
    // the caller holds): 1; 0 when no job is stored under key; -1 with
    // errno (EIO: a record is damaged or missing).
    int fetchJobFramesLocked(int key, Frame &job, std::vector<int> &numbers,
                             std::vector<Frame> &steps);
    // The job of those records with its steps, or null when they are
    // damaged; needs no lock.
    static Job *decodeJob(int key, const Frame &jobFrame, std::span<const int> numbers,
                          std::span<const Frame> stepFrames);

    template <class Owner>
    static ErrorCallback bind(void (*callback)(Owner *, const char *), Owner *owner) {
        return [callback, owner](const char *function) { callback(owner, function); };
    }

    // The ...Locked members are called with lock_ held.
    bool usableLocked(std::unique_lock<std::mutex> &hold);
    bool reopenLocked(std::unique_lock<std::mutex> &hold);
    int connectLocked(int flags);
    int readPayloadLocked(const QueueKey::Key &key, std::vector<char> &payload);
    // The header's next number (1 when there is no header yet): 0, or -1
    // (errno EINVAL for a header of another queue type, EIO for a damaged
    // one). present tells whether the file has a header.
    int readHeaderLocked(int &next, bool *present = nullptr);
    int headerWrite(int next, Write &out);
    int applyLocked(std::unique_lock<std::mutex> &hold, std::vector<Write> &writes,
                    Pending *pending);
    // Returns with the lock held, or with relock false released.
    int waitDurableLocked(std::unique_lock<std::mutex> &hold, const Pending &pending,
                          bool relock = true);
    // Writes a new checkpoint (with onlyWhenDue, unless another writer
    // just did), holding the lock only while it starts and while it
    // switches to the new files: the other calls go on meanwhile (see
    // QueueFiles). Everything written before it started is then durable.
    // One at a time. 0; -1 when it failed and the files stand as before;
    // -2 when the queue is marked broken (its files must be opened again).
    int checkpointLocked(std::unique_lock<std::mutex> &hold, bool onlyWhenDue);
    int writeCheckpointLocked(std::unique_lock<std::mutex> &hold, bool onlyWhenDue);
    // A checkpoint that fell due in a write is written by a thread of its
    // own, so that the writer's answer does not wait for it.
    void startCheckpointerLocked();
    void runCheckpointer();
    void reportFailure(const char *function);
    // The header's next number; on failure the queue is marked broken, the
    // lock released and the failure reported: -1.
    int readNextLocked(std::unique_lock<std::mutex> &hold, int &next, const char *function);
    // Stores next as the header's next number; a failure is reported: -1.
    int storeNextLocked(std::unique_lock<std::mutex> &hold, int next, const char *function);
    // Numbers reserved by one store of the header.
    int numberBlock() const;
    // Once half of the reserved block is handed out, the header of the
    // next block is written without waiting (any later sync makes it
    // durable, mostly one that another writer waits for anyway), so that
    // the draw that takes it seldom runs a sync of its own. False when the
    // write failed (the queue is then marked broken).
    bool reserveAheadLocked(std::unique_lock<std::mutex> &hold);
    // Whether the next block is to be written ahead once next is the next
    // number to hand out (under numbersLock_).
    bool aheadDue(int next) const;
    // Takes the block written ahead once it is durable: true, or false
    // when its write could not be made durable (no block is taken then).
    bool takeAheadLocked(std::unique_lock<std::mutex> &hold);
    // Marks the queue broken, releases the lock and reports function: -1.
    int failLocked(std::unique_lock<std::mutex> &hold, const char *function);

    string path_;
    int flags_;
    mode_t mode_;
    int type_;
    ErrorCallback onError_;
    std::mutex lock_;
    std::unique_ptr<QueueFiles> db_;
    GroupCommit commit_;
    bool broken_ = false;
    std::atomic<bool> foldAtClose_{true};
    // A sync failed: what followed the last successful one is cut off
    // before the files are opened again.
    bool syncFailed_ = false;
    uint64_t opened_ = 0;  // times the files were opened
    // A checkpoint is being written (the files stay as they are until it
    // ends); the thread started for one due, and whether it still runs.
    bool checkpointing_ = false;
    bool checkpointerRunning_ = false;
    std::condition_variable checkpointDone_;
    std::thread checkpointer_;
    // The next number to hand out and the end of the block the stored
    // header reserves (0: none reserved yet), under numbersLock_, which a
    // draw holds before lock_.
    std::mutex numbersLock_;
    int nextNumber_ = 0;
    int reservedEnd_ = 0;
    // The end of the block written ahead (0: none) and its write.
    int aheadEnd_ = 0;
    Pending ahead_;
    std::atomic<int> damaged_{0};
};
