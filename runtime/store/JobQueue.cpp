#include "runtime/store/JobQueue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "runtime/base/Error.h"
#include "runtime/base/Log.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/QueueFiles.h"
#include "runtime/store/RecordFrame.h"
#include "runtime/stream/ZqStream.h"

namespace {

constexpr int kHeaderVersion = 1;

// A reopened queue must not be emptied or refused again.
int reopenFlags(int flags) {
    return flags & ~(O_TRUNC | O_EXCL);
}

}  // namespace

JobQueue::JobQueue(const char *path, int flags, int mode, ErrorCallback onError, int type)
    : path_(path ? path : ""),
      flags_(reopenFlags(flags)),
      mode_(static_cast<mode_t>(mode)),
      type_(type),
      onError_(std::move(onError)) {
    std::unique_lock<std::mutex> hold(lock_);
    if (connectLocked(flags) != 0) {
        int e = errno;
        throw new ZqError(e, string::format("Cannot open queue %s: errno = %d [%s]", path_.c_str(),
                                            e, strerror(e))
                                 .c_str());
    }
}

JobQueue::~JobQueue() {
    std::unique_lock<std::mutex> hold(lock_);
    // A journal kept as it is holds every record, which the next open
    // replays: a checkpoint being written would only delay the close.
    if (!foldAtClose_ && db_) db_->stopCheckpoints();
    while (checkpointerRunning_) checkpointDone_.wait(hold);
    if (checkpointer_.joinable()) {
        hold.unlock();
        checkpointer_.join();
        hold.lock();
    }
    // A clean close leaves every record in the dbm pair (a failure is
    // logged there, and the journal still holds the records), unless the
    // journal is to stay as it is.
    if (foldAtClose_ && db_ && !broken_ && !db_->readOnly() && db_->hasJournalRecords())
        checkpointLocked(hold, false);
    // Writes that nobody waited for are made durable too.
    if (db_ && !broken_ && !db_->readOnly() && commit_.lastWrite() > 0)
        waitDurableLocked(hold, {commit_.lastWrite(), opened_});
    commit_.quiesce(hold);
    if (syncFailed_ && db_ && db_->discardUnsynced() != 0)
        dprintfx(D::ALWAYS, "JobQueue: cannot cut the unsynced end of %s, errno = %d\n",
                 path_.c_str(), errno);
    db_.reset();
}

// Opens the files and checks the header (writing one into a new queue).
int JobQueue::connectLocked(int flags) {
    // The first open is the owner's start, which reads every record next;
    // an open again after a failure is not.
    db_ = QueueFiles::open(path_, flags, mode_, opened_++ == 0);
    if (!db_) return -1;
    int next = 0;
    bool present = false;
    if (readHeaderLocked(next, &present) != 0) {
        int saved = errno;
        db_.reset();
        errno = saved;
        return -1;
    }
    if (!present && !db_->readOnly()) {
        Write header;
        if (headerWrite(next, header) != 0 || db_->apply({{&header.key, &header.payload}}) != 0 ||
            db_->sync() != 0) {
            int saved = errno;
            // The next open must not find a header that may not be on disk.
            if (db_->discardUnsynced() != 0)
                dprintfx(D::ALWAYS, "JobQueue: cannot cut the unsynced end of %s, errno = %d\n",
                         path_.c_str(), errno);
            db_.reset();
            errno = saved;
            return -1;
        }
    }
    return 0;
}

bool JobQueue::reopenLocked(std::unique_lock<std::mutex> &hold) {
    // A checkpoint being written works on the files.
    while (checkpointing_) checkpointDone_.wait(hold);
    commit_.quiesce(hold);
    // Every write behind the failed sync was answered failure; replaying it
    // from the page cache would build new records on bytes that may never
    // reach the disk.
    if (syncFailed_ && db_ && db_->discardUnsynced() != 0) return false;
    syncFailed_ = false;
    db_.reset();
    if (connectLocked(flags_) != 0) return false;
    broken_ = false;
    return true;
}

bool JobQueue::usableLocked(std::unique_lock<std::mutex> &hold) {
    if (broken_ || !db_) return reopenLocked(hold);
    return true;
}

void JobQueue::reportFailure(const char *function) {
    int saved = errno;
    dprintfx(D::ALWAYS, "%s: access to the queue %s failed, errno = %d [%s]\n", function,
             path_.c_str(), saved, strerror(saved));
    if (onError_) onError_(function);
    errno = saved;
}

int JobQueue::readPayloadLocked(const QueueKey::Key &key, std::vector<char> &payload) {
    std::vector<char> stored;
    int found = db_->fetch(key, stored);
    if (found <= 0) return found;
    return RecordFrame::open(key, stored.data(), stored.size(), payload) ? 1 : -2;
}

int JobQueue::readHeaderLocked(int &next, bool *present) {
    next = 1;
    std::vector<char> payload;
    int found = readPayloadLocked(QueueKey::header(), payload);
    if (present) *present = found != 0;
    if (found == 0) return 0;
    if (found == -1) return -1;
    std::unique_ptr<NetRecordStream> s = found > 0 ? reader(std::move(payload)) : nullptr;
    int version = 0, type = 0;
    if (!s || !s->route(version) || version != kHeaderVersion || !s->route(type) ||
        !s->route(next) || next < 1) {
        dprintfx(D::ALWAYS, "JobQueue: the header of %s is damaged.\n", path_.c_str());
        errno = EIO;
        return -1;
    }
    if (type != type_) {
        dprintfx(D::ALWAYS, "JobQueue: %s is a queue of type %d, not %d.\n", path_.c_str(), type,
                 type_);
        errno = EINVAL;
        return -1;
    }
    return 0;
}

int JobQueue::headerWrite(int next, Write &out) {
    Payload p;
    int version = kHeaderVersion;
    int type = type_;
    out.key = QueueKey::header();
    std::vector<char> payload;
    if (!p.stream().route(version) || !p.stream().route(type) || !p.stream().route(next) ||
        !p.finish(payload) || !RecordFrame::seal(out.key, payload, out.payload)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int JobQueue::applyLocked(std::unique_lock<std::mutex> &hold, std::vector<Write> &writes,
                          Pending *pending) {
    if (db_->readOnly()) {
        errno = EROFS;
        return -1;
    }
    std::vector<QueueChange> changes;
    changes.reserve(writes.size());
    for (const Write &w : writes) changes.push_back({&w.key, w.remove ? nullptr : &w.payload});
    if (db_->apply(changes) != 0) {
        broken_ = true;
        return -1;
    }
    uint64_t seq = commit_.noteWrite();
    uint64_t opened = opened_;
    if (db_->checkpointDue()) startCheckpointerLocked();
    if (pending) {
        *pending = {seq, opened};
        return 0;
    }
    return waitDurableLocked(hold, {seq, opened});
}

int JobQueue::waitDurableLocked(std::unique_lock<std::mutex> &hold, const Pending &pending,
                                bool relock) {
    // Files opened again since the write (after a failed sync, cut back to
    // what it had made durable) may not hold it; a broken queue's next
    // sync answers for nothing written before.
    if (opened_ != pending.opened || broken_ || !db_) {
        if (!relock) hold.unlock();
        errno = EIO;
        return -1;
    }
    // No sync runs while the files are replaced (quiesce), so db_ stays put
    // while one runs outside the lock. A failed sync marks the queue broken
    // before anyone learns of it: no write after it may be answered by a
    // later sync, which would not make it durable.
    auto sync = [this] {
        if (db_ && db_->sync() == 0) return 0;
        const int error = db_ ? errno : EIO;
        {
            std::lock_guard<std::mutex> marking(lock_);
            broken_ = true;
            syncFailed_ = true;
        }
        errno = error;
        return -1;
    };
    const bool durable = relock ? commit_.waitDurable(hold, pending.seq, sync)
                                : commit_.waitDurableThenUnlock(hold, pending.seq, sync);
    return durable ? 0 : -1;
}

int JobQueue::waitDurable(const Pending &pending) {
    static const char *const fn = "int JobQueue::waitDurable(const Pending&)";
    // A writer answered by a sync another one ran does not take the lock
    // again.
    std::unique_lock<std::mutex> hold(lock_);
    if (waitDurableLocked(hold, pending, false) == 0) return 0;
    reportFailure(fn);
    return -1;
}

bool JobQueue::syncMark(SyncMark &out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (broken_ || syncFailed_ || !db_ || db_->readOnly()) return false;
    const QueueFiles::Mark files = db_->syncMark();
    out = {commit_.lastWrite(), opened_, files.journal, files.next};
    return true;
}

void JobQueue::syncedElsewhere(const SyncMark &mark) {
    std::lock_guard<std::mutex> hold(lock_);
    // Files opened again or broken since may not hold what was marked.
    if (mark.opened != opened_ || broken_ || syncFailed_ || !db_) return;
    // The journal's synced end first: a failed sync later cuts back only
    // to what is known durable.
    db_->syncedElsewhere({mark.journal, mark.next});
    commit_.markDurableUpTo(mark.seq);
}

std::function<std::function<void()>()> JobQueue::syncRider() {
    return [this]() -> std::function<void()> {
        SyncMark mark;
        if (!syncMark(mark)) return nullptr;
        return [this, mark] { syncedElsewhere(mark); };
    };
}

int JobQueue::device(dev_t &out) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!db_) {
        errno = EBADF;
        return -1;
    }
    return db_->device(out);
}

int JobQueue::writeRecords(const char *function, std::vector<Write> writes, Pending *pending,
                           const StoredCheck &stored) {
    for (Write &w : writes) {
        if (w.remove) continue;
        std::vector<char> sealed;
        if (!RecordFrame::seal(w.key, w.payload, sealed)) {
            errno = EIO;
            return -1;
        }
        w.payload = std::move(sealed);
    }
    std::unique_lock<std::mutex> hold(lock_);
    const bool usable = usableLocked(hold);
    if (usable && stored && !stored(*db_)) {
        errno = ENOENT;
        return -1;
    }
    if (usable && applyLocked(hold, writes, pending) == 0) return 0;
    bool ioFailure = broken_ || !db_;
    hold.unlock();
    if (ioFailure) reportFailure(function);
    return -1;
}

int JobQueue::readRecord(const char *function, const QueueKey::Key &key,
                         std::vector<char> &payload) {
    std::unique_lock<std::mutex> hold(lock_);
    int found = usableLocked(hold) ? readPayloadLocked(key, payload) : -1;
    if (found == -1) return failLocked(hold, function);
    if (found == -2) {
        errno = EIO;
        return -1;
    }
    return found;
}

int JobQueue::readKeys(const char *function, std::vector<QueueKey::Key> &keys) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!usableLocked(hold)) return failLocked(hold, function);
    db_->keys(keys);
    return 0;
}

void JobQueue::releaseMapping() {
    std::lock_guard<std::mutex> hold(lock_);
    // Only memory is at stake: a failure leaves the mapping.
    if (db_ && db_->releaseMapping() != 0)
        dprintfx(D::ALWAYS, "JobQueue: cannot unmap the checkpoint of %s, errno = %d\n",
                 path_.c_str(), errno);
}

JobQueue::Payload::Payload() : s_(NetRecordStream::overMemory()) {
    s_->encode();
    s_->routeContext = RouteContext::JOB_QUEUE;
}

JobQueue::Payload::~Payload() = default;

ZqStream &JobQueue::Payload::stream() {
    return *s_;
}

bool JobQueue::Payload::finish(std::vector<char> &out) {
    if (!s_->endofrecord(1)) return false;
    out = s_->buffer();
    return true;
}

namespace {
std::unique_ptr<NetRecordStream> positioned(std::unique_ptr<NetRecordStream> s) {
    s->decode();
    s->routeContext = RouteContext::JOB_QUEUE;
    if (!s->skiprecord()) return nullptr;
    return s;
}
}  // namespace

std::unique_ptr<NetRecordStream> JobQueue::reader(std::vector<char> payload) {
    return positioned(NetRecordStream::overMemory(std::move(payload)));
}

std::unique_ptr<NetRecordStream> JobQueue::frameReader(const QueueKey::Key &key, const char *frame,
                                                       size_t size) {
    const char *payload = nullptr;
    size_t length = 0;
    if (!RecordFrame::check(key, frame, size, payload, length)) return nullptr;
    return positioned(NetRecordStream::overMemory(payload, length));
}

int JobQueue::getCluster() {
    static const char *const fn = "int JobQueue::getCluster()";
    // One draw at a time: a block is reserved once, and its numbers are
    // handed out only once it is durable.
    std::lock_guard<std::mutex> draw(numbersLock_);
    // Most draws take a number of the durable block and have nothing to
    // write: they need not wait for the queue's lock, which every store
    // holds while it appends to the journal.
    if (nextNumber_ != 0 && nextNumber_ < reservedEnd_ && !aheadDue(nextNumber_ + 1))
        return nextNumber_++;
    std::unique_lock<std::mutex> hold(lock_);
    if (!usableLocked(hold)) return failLocked(hold, fn);
    if (nextNumber_ != 0 && nextNumber_ >= reservedEnd_ && aheadEnd_ > 0 &&
        !takeAheadLocked(hold)) {
        // Its sync failed: the block is reserved again below, on files
        // that open again.
        hold.unlock();
        reportFailure(fn);
        hold.lock();
        if (!usableLocked(hold)) return failLocked(hold, fn);
    }
    if (nextNumber_ == 0 || nextNumber_ >= reservedEnd_) {
        int next = 0;
        if (readNextLocked(hold, next, fn) != 0) return -1;
        if (next < nextNumber_) next = nextNumber_;
        if (next == INT_MAX) {
            dprintfx(D::ALWAYS, "JobQueue: %s has handed out every number.\n", path_.c_str());
            errno = EOVERFLOW;
            return -1;
        }
        // The header is written once per block: a restart goes on above
        // the block, skipping what of it was not handed out.
        const int end = static_cast<int>(
            std::min<long long>(INT_MAX, static_cast<long long>(next) + numberBlock()));
        if (storeNextLocked(hold, end, fn) != 0) return -1;
        nextNumber_ = next;
        reservedEnd_ = end;
    }
    const int number = nextNumber_++;
    if (!reserveAheadLocked(hold)) {
        // The number is good (its block is durable); the queue is not.
        hold.unlock();
        reportFailure(fn);
    }
    return number;
}

bool JobQueue::aheadDue(int next) const {
    const int block = numberBlock();
    return block > 1 && aheadEnd_ == 0 && reservedEnd_ != INT_MAX &&
           reservedEnd_ - next <= block / 2;
}

bool JobQueue::reserveAheadLocked(std::unique_lock<std::mutex> &hold) {
    if (!aheadDue(nextNumber_)) return true;
    const int block = numberBlock();
    const int end =
        static_cast<int>(std::min<long long>(INT_MAX, static_cast<long long>(reservedEnd_) + block));
    std::vector<Write> writes(1);
    Pending pending;
    // A failed write is not this draw's failure: the draw that needs the
    // next block writes it again and waits for it.
    if (headerWrite(end, writes[0]) != 0) return true;
    if (applyLocked(hold, writes, &pending) != 0) return false;
    aheadEnd_ = end;
    ahead_ = pending;
    return true;
}

bool JobQueue::takeAheadLocked(std::unique_lock<std::mutex> &hold) {
    const int end = aheadEnd_;
    const Pending pending = ahead_;
    aheadEnd_ = 0;
    if (waitDurableLocked(hold, pending) != 0) return false;
    nextNumber_ = std::max(nextNumber_, reservedEnd_);
    reservedEnd_ = end;
    return true;
}

int JobQueue::setCluster(int number) {
    static const char *const fn = "int JobQueue::setCluster(int)";
    std::lock_guard<std::mutex> draw(numbersLock_);
    std::unique_lock<std::mutex> hold(lock_);
    int next = 0;
    if (readNextLocked(hold, next, fn) != 0) return -1;
    if (number < next) {
        // The stored header is above it already; the rest of a reserved
        // block still starts above it.
        if (nextNumber_ != 0 && nextNumber_ <= number) nextNumber_ = number + 1;
        return 0;
    }
    if (number == INT_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    if (storeNextLocked(hold, number + 1, fn) != 0) return -1;
    nextNumber_ = reservedEnd_ = number + 1;
    aheadEnd_ = 0;
    return 0;
}

int JobQueue::numberBlock() const {
    return type_ == JOB_QUEUE ? kJobNumberBlock : 1;
}

int JobQueue::readNextLocked(std::unique_lock<std::mutex> &hold, int &next, const char *function) {
    if (usableLocked(hold) && readHeaderLocked(next) == 0) return 0;
    return failLocked(hold, function);
}

int JobQueue::storeNextLocked(std::unique_lock<std::mutex> &hold, int next, const char *function) {
    std::vector<Write> writes(1);
    if (headerWrite(next, writes[0]) != 0) return -1;
    if (applyLocked(hold, writes, nullptr) == 0) return 0;
    hold.unlock();
    reportFailure(function);
    return -1;
}

int JobQueue::failLocked(std::unique_lock<std::mutex> &hold, const char *function) {
    broken_ = true;
    hold.unlock();
    reportFailure(function);
    return -1;
}

int JobQueue::error() {
    static const char *const fn = "int JobQueue::error()";
    std::unique_lock<std::mutex> hold(lock_);
    if (!broken_ && db_) return 0;
    if (!reopenLocked(hold)) return 1;
    // Files that open again may still refuse data (a full file system):
    // only a durable write shows that they take it. The header is written
    // back as it is, so no number is spent.
    int next = 0;
    if (readNextLocked(hold, next, fn) != 0) return 1;
    return storeNextLocked(hold, next, fn) == 0 ? 0 : 1;
}

long long JobQueue::dataSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return db_ ? db_->dataSize() : 0;
}

long long JobQueue::fileSize() {
    std::lock_guard<std::mutex> hold(lock_);
    return db_ ? db_->fileSize() : -1;
}

int JobQueue::efficiency() {
    std::lock_guard<std::mutex> hold(lock_);
    long long file = db_ ? db_->fileSize() : -1;
    if (file <= 0) return 100;
    long long percent = db_->dataSize() * 100 / file;
    return static_cast<int>(percent > 100 ? 100 : percent);
}

uint64_t JobQueue::syncCount() {
    std::lock_guard<std::mutex> hold(lock_);
    return commit_.syncCount();
}
