/*
 * Appends framed changes to a log file and reads back the unbroken run of intact ones after a
 * crash. A caller opens and locks the journal, looks at its generation, has replay walk the
 * records, and then appends and syncs; for a writer, replay also fixes where the first append
 * goes. end_ is where the next record lands and synced_ how far a sync is known to reach: append
 * moves the first, sync and syncedElsewhere the second, and discardUnsynced brings end_ back to
 * synced_. restart empties the file under a new generation and outdates the marks taken before.
 */
#include "runtime/store/QueueJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/base/Log.h"
#include "runtime/store/CrashPoint.h"
#include "runtime/store/Digest.h"
#include "runtime/store/FileTruncate.h"

namespace {

constexpr char kMagic[4] = {'T', 'Q', 'J', '1'};

// Syncs may finish out of order: the synced end only grows.
void advanceSynced(std::atomic<off_t> &synced, off_t covered) {
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored as
    // much or more. If a sync covering 200 finishes before one covering 100, the second finds 200
    // and leaves it.
    off_t seen = synced.load();
    while (seen < covered && !synced.compare_exchange_weak(seen, covered)) {
    }
}
constexpr size_t kDigestBytes = 16;
// A record is this 20-byte head, length then digest, followed by the body. A 5-byte key with a
// 10-byte value makes a body of 5 + 5 + 10 = 20 bytes, so a first record at offset 28 has its
// value at 28 + 20 + 5 + 5 = 58, and the next record starts at 68.
constexpr size_t kRecordHead = 4 + kDigestBytes;
constexpr size_t kBodyHead = 1 + 4;  // operation, key length
// Both directions keep this limit: append refuses a longer body with EINVAL, and replay takes a
// longer length for damage and stops. Lowering it would make replay end at larger records already
// written, and a writer would then cut them off.
constexpr uint32_t kMaxBody = 64u << 20;
constexpr unsigned char kStore = 1;
constexpr unsigned char kRemove = 2;

void put32(std::vector<char> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (24 - 8 * i)) & 0xff));
}

void put64(std::vector<char> &out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (56 - 8 * i)) & 0xff));
}

// The cast to unsigned char matters where char is signed: a byte of 0xff would otherwise widen to
// all ones and overwrite the higher bytes already gathered.
uint64_t getBigEndian(const char *at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(at[i]);
    return v;
}

bool headerDigest(uint64_t generation, unsigned char *out) {
    std::vector<char> bytes(kMagic, kMagic + sizeof kMagic);
    put64(bytes, generation);
    Digest d;
    if (!digestOf({{bytes.data(), bytes.size()}}, d)) return false;
    std::memcpy(out, d.data(), kDigestBytes);
    return true;
}

// Hashing the generation, which the record itself does not store, is what makes a record left from
// an earlier generation fail here although its bytes are intact.
bool recordDigest(uint64_t generation, const char *body, uint32_t length, unsigned char *out) {
    std::vector<char> head;
    put64(head, generation);
    put32(head, length);
    Digest d;
    if (!digestOf({{head.data(), head.size()}, {body, length}}, d)) return false;
    std::memcpy(out, d.data(), kDigestBytes);
    return true;
}

// n bytes at offset: n, or fewer at the end of the file; -1 on failure.
long readAt(int fd, off_t offset, char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(done);
}

int writeAt(int fd, off_t offset, const char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t put = ::pwrite(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return -1;
        // A write that makes no progress sets no errno of its own; without this exit the loop
        // could spin forever.
        if (put == 0) {
            errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(put);
    }
    return 0;
}

// Incremented before use, so the first journal gets id 1 and a default Mark, whose journal is 0,
// matches none.
std::atomic<uint64_t> journalsMade{0};

// A writer that got the lock on a file another writer has just replaced
// under the name holds a lock nobody else looks at.
bool stillNamed(int fd, const string &name) {
    // Inode numbers are unique only within one file system, so the device is compared as well.
    struct stat held, named;
    if (::fstat(fd, &held) != 0) return false;
    if (::stat(name.c_str(), &named) != 0) return false;
    return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

}  // namespace

QueueJournal::QueueJournal(std::unique_ptr<FileDesc> file, const string &path)
    : file_(std::move(file)), path_(path), id_(++journalsMade) {}

std::unique_ptr<QueueJournal> QueueJournal::open(const string &path, bool writer, bool create,
                                                 mode_t mode) {
    string name = pathOf(path);
    int flags = writer ? O_RDWR | (create ? O_CREAT : 0) : O_RDONLY;
    auto file = FileDesc::open(name.c_str(), flags, mode);
    // Only a reader may go on without a file, and only when it is missing; other failures keep the
    // errno of the open.
    if (!file && (writer || errno != ENOENT)) return nullptr;
    if (file && writer && create && syncDirectoryOf(name.c_str()) != 0) return nullptr;
    std::unique_ptr<QueueJournal> j(new QueueJournal(std::move(file), name));
    j->writer_ = writer;
    if (!j->file_) return j;
    // The lock comes before readHeader, so that the header is not read while a writer holding the
    // lock is rewriting it. LOCK_NB makes a conflict fail at once instead of waiting.
    if (::flock(j->file_->fd(), (writer ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return nullptr;
    }
    if (!stillNamed(j->file_->fd(), name)) {
        errno = EBUSY;
        return nullptr;
    }
    if (j->readHeader() != 0) return nullptr;
    return j;
}

std::unique_ptr<QueueJournal> QueueJournal::create(const string &name, mode_t mode,
                                                   uint64_t generation) {
    auto file = FileDesc::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC, mode);
    if (!file) return nullptr;
    if (::flock(file->fd(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EBUSY;
        return nullptr;
    }
    std::vector<char> header(kMagic, kMagic + sizeof kMagic);
    put64(header, generation);
    // Magic and generation fill bytes 0 to 11; growing to 28 makes room for the digest at 12 to
    // 27.
    header.resize(kHeaderSize);
    if (!headerDigest(generation, reinterpret_cast<unsigned char *>(header.data() + 12))) {
        errno = EIO;
        return nullptr;
    }
    if (writeAt(file->fd(), 0, header.data(), header.size()) != 0) return nullptr;
    std::unique_ptr<QueueJournal> j(new QueueJournal(std::move(file), name));
    j->writer_ = true;
    j->headerSound_ = true;
    j->generation_ = generation;
    j->end_ = kHeaderSize;
    j->synced_ = 0;
    return j;
}

int QueueJournal::moveTo(const string &name) {
    if (::rename(path_.c_str(), name.c_str()) != 0) return -1;
    // Set before the directory sync, because the file already bears the new name even when -2 is
    // returned. The descriptor and its lock stay with the file through the rename.
    path_ = name;
    return syncDirectoryOf(name.c_str()) == 0 ? 0 : -2;
}

int QueueJournal::readHeader() {
    struct stat st;
    if (::fstat(file_->fd(), &st) != 0) return -1;
    end_ = st.st_size;
    char header[kHeaderSize];
    long got = readAt(file_->fd(), 0, header, sizeof header);
    if (got < 0) return -1;
    headerSound_ = false;
    // A short or foreign header is not an error: 0 is returned with headerSound_ false, which
    // generation reports, and restart can then write a new one.
    if (got != static_cast<long>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
        return 0;
    uint64_t generation = getBigEndian(header + 4, 8);
    unsigned char expected[kDigestBytes];
    if (!headerDigest(generation, expected)) {
        errno = EIO;
        return -1;
    }
    headerSound_ = std::memcmp(expected, header + 12, kDigestBytes) == 0;
    generation_ = generation;
    return 0;
}

bool QueueJournal::generation(uint64_t &out) const {
    out = generation_;
    return headerSound_;
}

int QueueJournal::replay(const std::function<void(Record &)> &found) {
    if (!file_ || !headerSound_) return 0;
    off_t at = kHeaderSize;
    std::vector<char> body;
    for (;;) {
        char head[kRecordHead];
        long got = readAt(file_->fd(), at, head, sizeof head);
        if (got < 0) return -1;
        if (got != static_cast<long>(sizeof head)) break;
        uint32_t length = static_cast<uint32_t>(getBigEndian(head, 4));
        // Checked before the buffer is sized, so a damaged length can neither ask for a huge
        // allocation nor reach past the end of the file. The lower bound guarantees that the
        // operation and key length read below exist.
        if (length < kBodyHead || length > kMaxBody || length > end_ - at - kRecordHead) break;
        body.resize(length);
        got = readAt(file_->fd(), at + static_cast<off_t>(kRecordHead), body.data(), length);
        if (got < 0) return -1;
        unsigned char expected[kDigestBytes];
        if (got != static_cast<long>(length) ||
            !recordDigest(generation_, body.data(), length, expected) ||
            std::memcmp(expected, head + 4, kDigestBytes) != 0)
            break;
        unsigned char op = static_cast<unsigned char>(body[0]);
        uint32_t keyLength = static_cast<uint32_t>(getBigEndian(body.data() + 1, 4));
        if ((op != kStore && op != kRemove) || keyLength > length - kBodyHead) break;
        // Built afresh for each record, and the position does not depend on it, so the callback
        // may move the key out.
        Record r;
        r.key.assign(body.data() + kBodyHead, body.data() + kBodyHead + keyLength);
        r.remove = op == kRemove;
        r.valueOffset = at + static_cast<off_t>(kRecordHead + kBodyHead + keyLength);
        r.valueLength = static_cast<uint32_t>(length - kBodyHead - keyLength);
        found(r);
        at += static_cast<off_t>(kRecordHead + length);
    }
    if (at != end_)
        dprintfx(D::ALWAYS, "QueueJournal: %lld bytes after the last sound record of %s %s.\n",
                 static_cast<long long>(end_ - at), path_.c_str(),
                 writer_ ? "are cut off" : "are not read");
    // A reader has the file open read-only and ends here; cutting the tail and syncing are left to
    // the writer.
    if (!writer_) return 0;
    // A writer that crashed may have left records it never synced: they are
    // made durable before anything is read from them or appended after them.
    if ((at != end_ && truncateTo(file_->fd(), at) != 0) || file_->sync() != 0) return -1;
    end_ = at;
    synced_ = at;
    return 0;
}

int QueueJournal::append(const std::vector<QueueChange> &changes,
                         std::vector<off_t> &valueOffsets) {
    if (!writer_ || !headerSound_) {
        errno = EROFS;
        return -1;
    }
    std::vector<char> bytes;
    valueOffsets.assign(changes.size(), 0);
    for (size_t i = 0; i < changes.size(); ++i) {
        const QueueChange &c = changes[i];
        size_t valueLength = c.value ? c.value->size() : 0;
        size_t length = kBodyHead + c.key->size() + valueLength;
        if (length > kMaxBody) {
            errno = EINVAL;
            return -1;
        }
        size_t start = bytes.size();
        put32(bytes, static_cast<uint32_t>(length));
        // Leaves 16 bytes for the digest after the length; it is filled in once the body behind it
        // is complete.
        bytes.resize(start + kRecordHead);
        bytes.push_back(static_cast<char>(c.value ? kStore : kRemove));
        put32(bytes, static_cast<uint32_t>(c.key->size()));
        bytes.insert(bytes.end(), c.key->begin(), c.key->end());
        if (c.value) {
            // The buffer will be written at end_, so its present size is the value's distance from
            // there. With end_ at 68 and a 5-byte key in the first record, the value lies at 68 +
            // 30 = 98.
            valueOffsets[i] = end_ + static_cast<off_t>(bytes.size());
            bytes.insert(bytes.end(), c.value->begin(), c.value->end());
        }
        if (!recordDigest(generation_, bytes.data() + start + kRecordHead,
                          static_cast<uint32_t>(length),
                          reinterpret_cast<unsigned char *>(bytes.data() + start + 4))) {
            errno = EIO;
            return -1;
        }
    }
    // Writes half of the batch before crashing, which leaves the kind of torn tail replay has to
    // recognise.
    if (CrashPoint::due("journal-append")) {
        (void)writeAt(file_->fd(), end_, bytes.data(), bytes.size() / 2);
        CrashPoint::crash();
    }
    if (writeAt(file_->fd(), end_, bytes.data(), bytes.size()) != 0) {
        int saved = errno;
        // Whatever part got written would be cut by the next replay; cutting
        // it now gives the space back.
        if (truncateTo(file_->fd(), end_) != 0)
            dprintfx(D::ALWAYS, "QueueJournal: cannot cut a failed append, errno = %d\n", errno);
        errno = saved;
        return -1;
    }
    CrashPoint::at("journal-written");
    // Moved only after the whole batch is written, so a sync running beside this never counts
    // bytes still being written.
    end_ += static_cast<off_t>(bytes.size());
    return 0;
}

int QueueJournal::read(off_t offset, uint32_t length, std::vector<char> &out) const {
    out.resize(length);
    // A reader without a file gets 0 bytes, so any non-empty request ends in EIO, just as a read
    // past the end of the file does.
    long got = file_ ? readAt(file_->fd(), offset, out.data(), length) : 0;
    if (got == static_cast<long>(length)) return 0;
    if (got >= 0) errno = EIO;
    return -1;
}

int QueueJournal::sync() {
    if (!file_) {
        errno = EROFS;
        return -1;
    }
    // Taken before the sync, since an append may move end_ meanwhile. If it goes from 68 to 108
    // during the sync, only 68 is recorded as covered.
    off_t covered = end_;
    if (file_->sync() != 0) return -1;
    advanceSynced(synced_, covered);
    return 0;
}

int QueueJournal::device(dev_t &out) const {
    struct stat st;
    if (!file_) {
        errno = EBADF;
        return -1;
    }
    if (::fstat(file_->fd(), &st) != 0) return -1;
    out = st.st_dev;
    return 0;
}

void QueueJournal::syncedElsewhere(const Mark &mark) {
    // Without the restart check, a mark with end 500 taken before a restart would put synced_ at
    // 500 in a journal that now ends at 28.
    if (mark.journal == id_ && mark.restarts == restarts_) advanceSynced(synced_, mark.end);
}

int QueueJournal::discardUnsynced() {
    if (!writer_) {
        errno = EROFS;
        return -1;
    }
    off_t at = synced_;
    // What a mark taken before says of the bytes cut off no longer holds.
    ++restarts_;
    if (truncateTo(file_->fd(), at) != 0 || file_->sync() != 0) return -1;
    end_ = at;
    return 0;
}

int QueueJournal::restart(uint64_t newGeneration) {
    if (!writer_) {
        errno = EROFS;
        return -1;
    }
    // Cleared first, so that after a failure at any later step append refuses with EROFS and
    // replay finds nothing, until a restart succeeds.
    headerSound_ = false;
    ++restarts_;
    if (truncateTo(file_->fd(), 0) != 0) return -1;
    end_ = 0;
    synced_ = 0;
    CrashPoint::at("journal-restart");
    std::vector<char> header(kMagic, kMagic + sizeof kMagic);
    put64(header, newGeneration);
    header.resize(kHeaderSize);
    if (!headerDigest(newGeneration, reinterpret_cast<unsigned char *>(header.data() + 12))) {
        errno = EIO;
        return -1;
    }
    if (writeAt(file_->fd(), 0, header.data(), header.size()) != 0 || file_->sync() != 0) {
        // A header whose sync failed may never reach the disk; left in the
        // page cache it would be taken for sound and records written after
        // it. Without it the next open starts the journal again.
        int saved = errno;
        if (truncateTo(file_->fd(), 0) != 0)
            dprintfx(D::ALWAYS, "QueueJournal: cannot cut the header of %s, errno = %d\n",
                     path_.c_str(), errno);
        errno = saved;
        return -1;
    }
    // State follows the disk: the header is written and synced before the journal counts as sound
    // and takes appends.
    end_ = kHeaderSize;
    synced_ = kHeaderSize;
    generation_ = newGeneration;
    headerSound_ = true;
    return 0;
}

void QueueJournal::freeReplacedInSteps(off_t stepBytes) {
    if (file_) freeUnlinkedInSteps(file_->fd(), stepBytes);
}
