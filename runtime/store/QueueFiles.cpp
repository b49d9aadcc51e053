#include "runtime/store/QueueFiles.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/QueueCheckpoint.h"
#include "runtime/store/QueueDbm.h"

// The checkpoint's values read at the open, one after the other in one
// anonymous mapping as large as the checkpoint's file (which holds them
// all): no allocation per value, and all of it goes back to the system at
// once. The kernel clears each new page at its first touch; threads of its
// own touch the mapping ahead of the walk that fills it, so that the walk
// does not wait for that.
class QueueFiles::ValueCopies {
  public:
    static constexpr size_t kTouchStep = 4 << 20;
    static constexpr int kTouchers = 2;

    // Null when there is no room for it; the values are then not kept.
    static std::shared_ptr<ValueCopies> make(size_t capacity) {
        if (capacity == 0) return nullptr;
        void *at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED) return nullptr;
        // Small pages: where memory is mostly the page cache, large ones
        // wait for the kernel to compact memory, several times longer than
        // the small pages' faults, which the touching threads take ahead of
        // the walk.
        ::madvise(at, capacity, MADV_NOHUGEPAGE);
        std::shared_ptr<ValueCopies> copies(new ValueCopies(static_cast<char *>(at), capacity));
        for (int i = 0; i < kTouchers; ++i) {
            try {
                copies->touchers_.emplace_back([c = copies.get()] { c->touchAhead(); });
            } catch (const std::system_error &) {
                break;  // the walk touches the pages itself
            }
        }
        return copies;
    }
    ~ValueCopies() {
        filled();
        ::munmap(base_, capacity_);
    }
    ValueCopies(const ValueCopies &) = delete;
    ValueCopies &operator=(const ValueCopies &) = delete;

    // Copies the value in: false when it does not fit.
    bool add(const char *value, size_t size, off_t &offset) {
        if (size > capacity_ - used_) return false;
        std::memcpy(base_ + used_, value, size);
        offset = static_cast<off_t>(used_);
        used_ += size;
        return true;
    }
    // Every value is in: the touching ends.
    void filled() {
        stop_ = true;
        for (std::thread &t : touchers_) t.join();
        touchers_.clear();
    }
    const char *at(off_t offset) const { return base_ + offset; }

  private:
    ValueCopies(char *base, size_t capacity) : base_(base), capacity_(capacity) {}

    void touchAhead() {
#ifdef MADV_POPULATE_WRITE
        for (;;) {
            const size_t from = nextTouch_.fetch_add(kTouchStep);
            if (stop_ || from >= capacity_) return;
            // Pages the walk reached first are left as they are; a kernel
            // without this advice ends the touching.
            if (::madvise(base_ + from, std::min(kTouchStep, capacity_ - from),
                          MADV_POPULATE_WRITE) != 0)
                return;
        }
#endif
    }

    char *base_;
    size_t capacity_;
    size_t used_ = 0;
    std::atomic<size_t> nextTouch_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> touchers_;
};

QueueFiles::QueueFiles(const string &path, mode_t mode, bool readOnly)
    : path_(path), mode_(mode), readOnly_(readOnly) {
    new (&index_) Index(&indexPool_);
}

QueueFiles::~QueueFiles() {
    if (heapKeys_ > 0) index_.~Index();
}

std::unique_ptr<QueueFiles> QueueFiles::open(const string &path, int flags, mode_t mode,
                                             bool keepValues) {
    bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
    std::unique_ptr<QueueFiles> q(new QueueFiles(path, mode, readOnly));
    struct stat st;
    // A queue of an older layout has no journal yet: it gets one.
    bool create = (flags & O_CREAT) || ::stat(QueueDbm::pagPath(path).c_str(), &st) == 0;
    q->journal_ = QueueJournal::open(path, !readOnly, create, mode);
    if (!q->journal_) return nullptr;
    // Looked at again under the lock.
    bool exists = ::stat(QueueDbm::pagPath(path).c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return nullptr;
    if (exists && (flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return nullptr;
    }
    uint64_t journalGeneration = 0;
    if (!q->journal_->generation(journalGeneration)) journalGeneration = 0;
    if (!readOnly && exists && journalGeneration > 0 &&
        QueueCheckpoint::rollForward(path, journalGeneration) < 0)
        return nullptr;
    if (!readOnly) QueueCheckpoint::removeLeftovers(path);
    if (!readOnly && (flags & O_TRUNC)) {
        if (q->createEmpty(journalGeneration + 1) != 0) return nullptr;
    } else if (!exists) {
        if (readOnly || !(flags & O_CREAT)) {
            errno = ENOENT;
            return nullptr;
        }
        if (q->journal_->hasRecords()) {
            dprintfx(D::ALWAYS,
                     "QueueFiles: the checkpoint of %s is missing; its journal "
                     "alone is not the queue.\n",
                     path.c_str());
            errno = EIO;
            return nullptr;
        }
        if (q->createEmpty(journalGeneration + 1) != 0) return nullptr;
    }
    if (!readOnly && exists && QueueCheckpoint::ensureMarker(path) != 0) return nullptr;
    if (q->loadCheckpoint(keepValues) != 0 || q->loadJournal() != 0) return nullptr;
    return q;
}

int QueueFiles::createEmpty(uint64_t generation) {
    auto nothing = [](QueueDbm &) { return 0; };
    if (QueueCheckpoint::write(path_, mode_, generation, nothing) != 0) return -1;
    return journal_->restart(generation);
}

int QueueFiles::loadCheckpoint(bool keepValues) {
    // Mapped while the walk below reads every record (fastest), and unmapped
    // once the values are kept or, if not, once the start has read them
    // (see releaseMapping).
    checkpoint_ = QueueDbm::open(path_, O_RDONLY, mode_);
    if (!checkpoint_) return -1;
    if (QueueCheckpoint::readGeneration(*checkpoint_, generation_) != 0) {
        dprintfx(D::ALWAYS, "QueueFiles: the checkpoint of %s does not say its generation.\n",
                 path_.c_str());
        return -1;
    }
    std::shared_ptr<ValueCopies> kept;
    if (keepValues) {
        const long long fileBytes = checkpoint_->fileSize();
        if (fileBytes < 0) return -1;
        kept = ValueCopies::make(static_cast<size_t>(fileBytes));
    }
    // In the file's order; the index is then built in key order, each entry
    // put at its end.
    std::vector<std::pair<QueueIndexKey, Location>> entries;
    const QueueKey::Key mark = QueueKey::checkpoint();
    const int rc = checkpoint_->records(
        [&](const char *key, size_t keySize, const char *value, size_t valueSize) {
            if (keySize == mark.size() && std::memcmp(key, mark.data(), keySize) == 0) return;
            Location at{0, static_cast<uint32_t>(valueSize), false};
            if (kept) at.kept = kept->add(value, valueSize, at.offset);
            entries.emplace_back(QueueIndexKey(key, keySize), at);
        });
    if (kept) kept->filled();
    if (rc != 0) return -1;
    std::sort(entries.begin(), entries.end(),
              [](const auto &a, const auto &b) { return QueueIndexKey::Less()(a.first, b.first); });
    index_.clear();
    heapKeys_ = 0;
    dataSize_ = 0;
    for (auto &entry : entries) {
        account(entry.first.size(), entry.second.length, +1);
        if (entry.first.size() > QueueIndexKey::kInline) ++heapKeys_;
        index_.emplace_hint(index_.end(), std::move(entry.first), entry.second);
    }
    kept_ = std::move(kept);
    // Only memory is at stake: a failure leaves the mapping.
    if (kept_) checkpoint_->unmapped();
    return 0;
}

int QueueFiles::loadJournal() {
    uint64_t generation = 0;
    bool sound = journal_->generation(generation);
    if (sound && generation == generation_) {
        int rc = journal_->replay([this](QueueJournal::Record &r) {
            if (r.remove)
                drop(r.key);
            else
                place(r.key, Location{r.valueOffset, r.valueLength, true});
        });
        if (rc != 0) return -1;
    } else if (sound && generation > generation_) {
        dprintfx(D::ALWAYS, "QueueFiles: the journal of %s is newer than its checkpoint.\n",
                 path_.c_str());
        errno = EIO;
        return -1;
    } else if (!sound && journal_->size() > QueueJournal::kHeaderSize) {
        // A restart leaves at most a torn header; anything longer is damage.
        dprintfx(D::ALWAYS, "QueueFiles: the journal of %s has a damaged header.\n", path_.c_str());
        errno = EIO;
        return -1;
    } else if (!readOnly_ && journal_->restart(generation_) != 0) {
        return -1;
    }
    long long size = checkpoint_->fileSize();
    checkpointAt_ = std::max(kMinJournal, static_cast<off_t>(size));
    return 0;
}

void QueueFiles::place(const QueueKey::Key &key, const Location &at) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        account(key.size(), found->second.length, -1);
        found->second = at;
    } else {
        index_.emplace(QueueIndexKey(key), at);
        if (key.size() > QueueIndexKey::kInline) ++heapKeys_;
    }
    account(key.size(), at.length, +1);
}

void QueueFiles::drop(const QueueKey::Key &key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    account(key.size(), found->second.length, -1);
    index_.erase(found);
    if (key.size() > QueueIndexKey::kInline) --heapKeys_;
}

long long QueueFiles::dataSize() const {
    return dataSize_;
}

int QueueFiles::fetch(const QueueKey::Key &key, std::vector<char> &value) const {
    const char *data = nullptr;
    size_t size = 0;
    int rc = view(key, data, size, value);
    if (rc == 1 && data != value.data()) value.assign(data, data + size);
    return rc;
}

int QueueFiles::view(const QueueKey::Key &key, const char *&data, size_t &size,
                     std::vector<char> &copy) const {
    auto found = index_.find(key);
    if (found == index_.end()) return 0;
    const Location &at = found->second;
    if (at.kept && kept_ && !at.inJournal) {
        data = kept_->at(at.offset);
        size = at.length;
        return 1;
    }
    int rc = at.inJournal ? (journal_->read(at.offset, at.length, copy) == 0 ? 1 : -1)
                          : checkpoint_->fetch(key, copy);
    if (rc == 0) errno = EIO;  // the checkpoint changed under us
    if (rc <= 0) return -1;
    data = copy.data();
    size = copy.size();
    return 1;
}

void QueueFiles::keys(std::vector<QueueKey::Key> &out) const {
    out.clear();
    out.reserve(index_.size());
    for (const auto &entry : index_) out.push_back(entry.first.key());
}

long long QueueFiles::recordSize(const QueueKey::Key &key) const {
    auto found = index_.find(key);
    if (found == index_.end()) return 0;
    return static_cast<long long>(key.size() + found->second.length);
}

int QueueFiles::apply(const std::vector<QueueChange> &changes) {
    std::vector<off_t> offsets;
    if (journal_->append(changes, offsets) != 0) return -1;
    for (size_t i = 0; i < changes.size(); ++i) {
        const QueueChange &c = changes[i];
        if (c.value)
            place(*c.key, Location{offsets[i], static_cast<uint32_t>(c.value->size()), true});
        else
            drop(*c.key);
    }
    if (!next_ || nextFailed_) return 0;
    if (next_->append(changes, offsets) != 0) {
        dprintfx(D::ALWAYS, "QueueFiles: cannot add to the new journal of %s, errno = %d\n",
                 path_.c_str(), errno);
        nextFailed_ = true;
        return 0;
    }
    for (size_t i = 0; i < changes.size(); ++i) {
        const QueueChange &c = changes[i];
        if (c.value) {
            Location at{offsets[i], static_cast<uint32_t>(c.value->size()), true};
            auto found = nextIndex_.find(*c.key);
            if (found != nextIndex_.end())
                found->second = at;
            else
                nextIndex_.emplace(QueueIndexKey(*c.key), at);
        } else {
            auto found = nextIndex_.find(*c.key);
            if (found != nextIndex_.end()) nextIndex_.erase(found);
        }
    }
    return 0;
}

int QueueFiles::sync() {
    if (journal_->sync() != 0) return -1;
    return next_ && syncNext_ ? next_->sync() : 0;
}

QueueFiles::Mark QueueFiles::syncMark() const {
    return {journal_->mark(), next_ ? next_->mark() : QueueJournal::Mark{}};
}

void QueueFiles::syncedElsewhere(const Mark &mark) {
    // Each journal takes only the part that names it, also after a switch.
    for (QueueJournal *j : {journal_.get(), next_.get()}) {
        if (!j) continue;
        j->syncedElsewhere(mark.journal);
        j->syncedElsewhere(mark.next);
    }
}

int QueueFiles::releaseMapping() {
    // Unmapping the copies page by page takes a while; the start goes on
    // meanwhile. Without a thread they go here.
    if (kept_) {
        try {
            std::thread([copies = std::move(kept_)]() mutable { copies.reset(); }).detach();
        } catch (const std::system_error &) {
        }
        kept_.reset();
    }
    return checkpoint_ ? checkpoint_->unmapped() : 0;
}

bool QueueFiles::checkpointDue() const {
    // Once stopped, none is begun: its set-up alone copies the index and
    // makes the hidden files, on the way out.
    return !readOnly_ && !stopped_.load(std::memory_order_relaxed) &&
           journal_->size() >= checkpointAt_;
}

int QueueFiles::checkpoint() {
    if (beginCheckpoint() != 0) return -1;
    int rc = writeCheckpoint();
    syncBothJournals();
    if (rc == 0) rc = renameJournal();
    if (rc == -1) {
        int saved = errno;
        abandonCheckpoint();
        release(takeRetired());
        errno = saved;
        return -1;
    }
    int finished = finishCheckpoint();
    release(takeRetired());
    return rc == 0 ? finished : -2;
}

int QueueFiles::beginCheckpoint() {
    if (readOnly_) {
        errno = EROFS;
        return -1;
    }
    if (next_) {
        errno = EBUSY;
        return -1;
    }
    auto next = QueueJournal::create(QueueCheckpoint::hiddenJournalPath(path_), mode_,
                                     generation_ + 1);
    if (!next) return -1;
    snapshot_.assign(index_.begin(), index_.end());
    nextIndex_.clear();
    nextFailed_ = false;
    syncNext_ = false;
    next_ = std::move(next);
    return 0;
}

int QueueFiles::writeCheckpoint() {
    // A handle of its own: the queue reads the old pair meanwhile.
    auto old = QueueDbm::open(path_, O_RDONLY, mode_);
    if (!old || old->unmapped() != 0) return -1;
    auto fill = [this, &old](QueueDbm &db) {
        size_t half = snapshot_.size() / 2, done = 0;
        size_t unwritten = 0;
        std::vector<char> value;
        for (const auto &entry : snapshot_) {
            if (stopped_.load(std::memory_order_relaxed)) {
                errno = ECANCELED;
                return -1;
            }
            if (done++ == half) CrashPoint::at("checkpoint-write");
            const Location &at = entry.second;
            const QueueIndexKey &key = entry.first;
            int rc = at.inJournal ? journal_->read(at.offset, at.length, value)
                                  : (old->fetch(key.data(), key.size(), value) == 1
                                         ? 0
                                         : (errno = EIO, -1));
            if (rc != 0 || db.store(key.data(), key.size(), value) != 0) return -1;
            // Written out as it goes, in small pieces with the disk left to
            // others for twice as long after each: a store's sync meanwhile
            // finds at most one piece before it, and the new pair's own
            // sync at the end little.
            unwritten += key.size() + value.size();
            if (unwritten >= kWriteBackBytes) {
                const auto start = std::chrono::steady_clock::now();
                if (db.writeBack() != 0) return -1;
                std::this_thread::sleep_for(2 * (std::chrono::steady_clock::now() - start));
                unwritten = 0;
            }
        }
        return 0;
    };
    return QueueCheckpoint::prepare(path_, mode_, generation_ + 1, fill);
}

int QueueFiles::renameJournal() {
    if (next_->sync() != 0) return -1;
    CrashPoint::at("checkpoint-journal");
    int rc = next_->moveTo(QueueJournal::pathOf(path_));
    if (rc == 0) CrashPoint::at("journal-renamed");
    return rc;
}

int QueueFiles::finishCheckpoint() {
    // The new journal is in place: it is the journal from here on, also
    // when the pair cannot follow (the next open installs it).
    retired_.journal = std::move(journal_);
    journal_ = std::move(next_);
    syncNext_ = false;
    ++generation_;
    for (auto &entry : index_) {
        auto moved = nextIndex_.find(entry.first);
        entry.second =
            moved != nextIndex_.end() ? moved->second : Location{0, entry.second.length, false};
    }
    snapshot_.clear();
    snapshot_.shrink_to_fit();
    nextIndex_.clear();
    // The index no longer points at them.
    kept_.reset();
    if (QueueCheckpoint::install(path_) != 0) return -2;
    // Read only here and there from now on: not worth keeping resident.
    auto installed = QueueDbm::open(path_, O_RDONLY, mode_);
    if (!installed || installed->unmapped() != 0) return -2;
    retired_.checkpoint = std::move(checkpoint_);
    checkpoint_ = std::move(installed);
    long long size = checkpoint_->fileSize();
    checkpointAt_ = std::max(kMinJournal, static_cast<off_t>(size));
    CrashPoint::at("checkpoint-installed");
    return 0;
}

void QueueFiles::abandonCheckpoint() {
    int saved = errno;
    retired_.journal = std::move(next_);
    syncNext_ = false;
    QueueCheckpoint::removeLeftovers(path_);
    snapshot_.clear();
    snapshot_.shrink_to_fit();
    nextIndex_.clear();
    nextFailed_ = false;
    // Not again with every change: once the journal has grown some more.
    checkpointAt_ = journal_->size() + kMinJournal;
    errno = saved;
}

QueueFiles::Retired QueueFiles::takeRetired() {
    return std::move(retired_);
}

void QueueFiles::release(Retired &&retired) {
    Retired gone = std::move(retired);
    if (gone.journal) gone.journal->freeReplacedInSteps(kFreeStepBytes);
    if (gone.checkpoint) gone.checkpoint->freeReplacedInSteps(kFreeStepBytes);
}

long long QueueFiles::fileSize() const {
    long long pair = checkpoint_->fileSize();
    return pair < 0 ? -1 : pair + journal_->size();
}
