#include "runtime/store/QueueFiles.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/QueueCheckpoint.h"
#include "runtime/store/QueueDbm.h"

QueueFiles::QueueFiles(const string &path, mode_t mode, bool readOnly)
    : path_(path), mode_(mode), readOnly_(readOnly) {}

QueueFiles::~QueueFiles() = default;

std::unique_ptr<QueueFiles> QueueFiles::open(const string &path, int flags, mode_t mode) {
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
    if (q->loadCheckpoint() != 0 || q->loadJournal() != 0) return nullptr;
    return q;
}

int QueueFiles::createEmpty(uint64_t generation) {
    auto nothing = [](QueueDbm &) { return 0; };
    if (QueueCheckpoint::write(path_, mode_, generation, nothing) != 0) return -1;
    return journal_->restart(generation);
}

int QueueFiles::loadCheckpoint() {
    // Mapped while the start reads every record (fastest); unmapped once
    // that is done (see releaseMapping).
    checkpoint_ = QueueDbm::open(path_, O_RDONLY, mode_);
    if (!checkpoint_) return -1;
    if (QueueCheckpoint::readGeneration(*checkpoint_, generation_) != 0) {
        dprintfx(D::ALWAYS, "QueueFiles: the checkpoint of %s does not say its generation.\n",
                 path_.c_str());
        return -1;
    }
    std::vector<QueueKey::Key> keys;
    if (checkpoint_->keys(keys) != 0) return -1;
    index_.clear();
    dataSize_ = 0;
    unknownLengths_ = 0;
    for (const QueueKey::Key &k : keys) {
        if (k == QueueKey::checkpoint()) continue;
        place(k, Location{false, 0, kLengthUnknown});
    }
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
                place(r.key, Location{true, r.valueOffset, r.valueLength});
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

void QueueFiles::account(const QueueKey::Key &key, uint32_t length, int sign) const {
    if (length == kLengthUnknown)
        unknownLengths_ += sign;
    else
        dataSize_ += sign * static_cast<long long>(key.size() + length);
}

void QueueFiles::place(const QueueKey::Key &key, const Location &at) {
    auto found = index_.find(key);
    if (found != index_.end()) {
        account(key, found->second.length, -1);
        found->second = at;
    } else {
        index_.emplace(key, at);
    }
    account(key, at.length, +1);
}

void QueueFiles::drop(const QueueKey::Key &key) {
    auto found = index_.find(key);
    if (found == index_.end()) return;
    account(key, found->second.length, -1);
    index_.erase(found);
}

long long QueueFiles::dataSize() const {
    if (unknownLengths_ > 0) {
        std::vector<char> value;
        for (const auto &entry : index_)
            if (entry.second.length == kLengthUnknown) fetch(entry.first, value);
    }
    return dataSize_;
}

int QueueFiles::fetch(const QueueKey::Key &key, std::vector<char> &value) const {
    auto found = index_.find(key);
    if (found == index_.end()) return 0;
    const Location &at = found->second;
    if (at.inJournal) return journal_->read(at.offset, at.length, value) == 0 ? 1 : -1;
    int rc = checkpoint_->fetch(key, value);
    if (rc == 0) errno = EIO;  // the checkpoint changed under us
    if (rc > 0 && found->second.length == kLengthUnknown) {
        account(key, kLengthUnknown, -1);
        found->second.length = static_cast<uint32_t>(value.size());
        account(key, found->second.length, +1);
    }
    return rc > 0 ? 1 : -1;
}

void QueueFiles::keys(std::vector<QueueKey::Key> &out) const {
    out.clear();
    out.reserve(index_.size());
    for (const auto &entry : index_) out.push_back(entry.first);
}

long long QueueFiles::recordSize(const QueueKey::Key &key) const {
    auto found = index_.find(key);
    if (found == index_.end()) return 0;
    if (found->second.length == kLengthUnknown) {
        std::vector<char> value;
        if (fetch(key, value) != 1) return 0;
    }
    return static_cast<long long>(key.size() + found->second.length);
}

int QueueFiles::apply(const std::vector<QueueChange> &changes) {
    std::vector<off_t> offsets;
    if (journal_->append(changes, offsets) != 0) return -1;
    for (size_t i = 0; i < changes.size(); ++i) {
        const QueueChange &c = changes[i];
        if (c.value)
            place(*c.key, Location{true, offsets[i], static_cast<uint32_t>(c.value->size())});
        else
            drop(*c.key);
    }
    return 0;
}

int QueueFiles::sync() {
    return journal_->sync();
}

int QueueFiles::releaseMapping() {
    return checkpoint_ ? checkpoint_->unmapped() : 0;
}

bool QueueFiles::checkpointDue() const {
    return !readOnly_ && journal_->size() >= checkpointAt_;
}

int QueueFiles::checkpoint() {
    if (readOnly_) {
        errno = EROFS;
        return -1;
    }
    uint64_t next = generation_ + 1;
    auto fill = [this](QueueDbm &db) {
        size_t half = index_.size() / 2, done = 0;
        std::vector<char> value;
        for (const auto &entry : index_) {
            if (done++ == half) CrashPoint::at("checkpoint-write");
            if (fetch(entry.first, value) != 1 || db.store(entry.first, value) != 0) return -1;
        }
        return 0;
    };
    int rc = QueueCheckpoint::write(path_, mode_, next, fill);
    if (rc == -1) {
        int saved = errno;
        // Not again with every change: once the journal has grown some more.
        checkpointAt_ = journal_->size() + kMinJournal;
        errno = saved;
        return -1;
    }
    if (rc != 0) return -2;
    // Read only here and there from now on: not worth keeping resident.
    auto installed = QueueDbm::open(path_, O_RDONLY, mode_);
    if (!installed || installed->unmapped() != 0) return -2;
    checkpoint_ = std::move(installed);
    if (journal_->restart(next) != 0) return -2;
    generation_ = next;
    for (auto &entry : index_) entry.second = Location{false, 0, entry.second.length};
    long long size = checkpoint_->fileSize();
    checkpointAt_ = std::max(kMinJournal, static_cast<off_t>(size));
    return 0;
}

long long QueueFiles::fileSize() const {
    long long pair = checkpoint_->fileSize();
    return pair < 0 ? -1 : pair + journal_->size();
}
