/*
 * Keeps elements in an append-only file of records, where each fragment is led by a four-byte
 * big-endian mark: the top bit says it ends the record, the low 31 bits give its length. Opening
 * walks the marks and cuts off an unfinished tail before the caller gets the object, so appending
 * starts on a record boundary. Appending encodes in memory, then holds the file lock across
 * measuring, writing and a possible cut back. Reading keeps its own place in readOffset_ and uses
 * positioned reads, so appends do not disturb it.
 */
#include "runtime/store/HistoryStream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "runtime/base/Log.h"
#include "runtime/model/Element.h"
#include "runtime/store/FileDesc.h"
#include "runtime/store/FileTruncate.h"

namespace {

// A record longer than this is taken for damage, not read.
constexpr uint32_t kMaxRecord = ZqStream::kMaxDecodedBytes;

// Reads exactly n bytes at offset: n, 0 at the end of the file, -1 short.
long readAt(int fd, off_t offset, char *buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, buf + done, n - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        // A file that ends after some of the bytes gives -1 without setting errno, so callers that
        // report errno clear it first and turn a remaining 0 into EIO.
        if (got <= 0) return done == 0 && got == 0 ? 0 : -1;
        done += static_cast<size_t>(got);
    }
    return static_cast<long>(n);
}

// An exclusive lock on the file for as long as it lives.
class FileLock {
  public:
    // The descriptor is borrowed, not closed here. A failed lock does not throw: callers must test
    // locked() before they touch the file.
    explicit FileLock(int fd) : fd_(fd) {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        locked_ = rc == 0;
    }
    ~FileLock() {
        if (locked_) ::flock(fd_, LOCK_UN);
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool locked() const { return locked_; }

  private:
    int fd_;
    bool locked_;
};

}  // namespace

HistoryStream::~HistoryStream() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<HistoryStream> HistoryStream::open(const char *path, mode_t mode) {
    auto file = FileDesc::open(path, O_RDWR | O_CREAT | O_APPEND, mode);
    if (!file) return nullptr;
    // The object owns the descriptor from here on, so a failed repair also closes it.
    std::unique_ptr<HistoryStream> h(new HistoryStream(file->detach_fd(), path));
    if (h->cutTornTail() != 0) return nullptr;
    return h;
}

off_t HistoryStream::wholeRecordsEnd(off_t length) const {
    // Only a mark with the top bit set moves recordStart. With length 30, mark 0x80000008 at 0
    // ends a record at 12; mark 0x00000006 at 12 leads to 22 but ends no record; a mark at 22
    // asking for 20 bytes would reach 46, so the walk stops and returns 12.
    off_t recordStart = 0;
    for (off_t at = 0; at < length;) {
        char mark[4];
        if (length - at < static_cast<off_t>(sizeof mark)) break;
        errno = 0;
        if (readAt(fd_, at, mark, sizeof mark) != static_cast<long>(sizeof mark)) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        uint32_t word = 0;
        for (char c : mark) word = (word << 8) | static_cast<unsigned char>(c);
        off_t next = at + 4 + static_cast<off_t>(word & 0x7fffffffu);
        if (next > length) break;
        at = next;
        if (word & 0x80000000u) recordStart = at;
    }
    return recordStart;
}

int HistoryStream::cutTornTail() {
    FileLock lock(fd_);
    if (!lock.locked()) return -1;
    // Measured under the lock, so an append still being written by another process is not taken
    // for a torn tail.
    off_t length = this->length();
    if (length < 0) return -1;
    off_t end = wholeRecordsEnd(length);
    if (end < 0) return -1;
    if (end == length) return 0;
    // What is cut off is kept beside the file: a damaged mark in the middle
    // looks like a torn end and would otherwise take the records after it.
    const string kept = path_ + ".torn";
    if (keepBytes(end, length, kept) != 0) {
        dprintfx(D::ALWAYS, "HistoryStream: cannot keep the %lld bytes after the last whole record "
                            "of %s in %s, errno = %d; the file is left as it is\n",
                 static_cast<long long>(length - end), path_.c_str(), kept.c_str(), errno);
        return -1;
    }
    dprintfx(D::ALWAYS,
             "HistoryStream: cutting a torn record of %lld bytes off %s (the bytes are kept in "
             "%s)\n",
             static_cast<long long>(length - end), path_.c_str(), kept.c_str());
    return truncateTo(fd_, end);
}

int HistoryStream::keepBytes(off_t from, off_t to, const string &path) const {
    // Opened for appending, so bytes kept from an earlier repair stay in front of these.
    auto out = FileDesc::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!out) return -1;
    char buf[64 * 1024];
    for (off_t at = from; at < to;) {
        size_t n = static_cast<size_t>(std::min<off_t>(to - at, sizeof buf));
        errno = 0;
        if (readAt(fd_, at, buf, n) != static_cast<long>(n)) {
            if (errno == 0) errno = EIO;
            return -1;
        }
        if (out->write(buf, static_cast<long>(n)) < 0) return -1;
        at += static_cast<off_t>(n);
    }
    // The copy must be on disk before the caller truncates the original, or a crash could lose
    // both.
    if (out->sync() != 0) return -1;
    return out->close();
}

int HistoryStream::append(Element &element, uint32_t routeContext) {
    auto record = NetRecordStream::overMemory();
    record->encode();
    record->routeContext = routeContext;
    if (!record->route(&element) || !record->endofrecord(1)) {
        errno = EINVAL;
        return 0;
    }
    FileLock lock(fd_);
    if (!lock.locked()) return 0;
    // Taken under the lock, so cutting back to start removes this record's bytes and no other
    // process's append.
    off_t start = length();
    if (start < 0) return 0;
    const std::vector<char> &bytes = record->buffer();
    if (writeAll(fd_, bytes.data(), static_cast<long>(bytes.size())) >= 0) return 1;
    int saved = errno;
    // A short write left part of the record: cut it off again.
    if (truncateTo(fd_, start) != 0)
        dprintfx(D::ALWAYS, "HistoryStream: cannot cut %s back to %lld bytes, errno = %d\n",
                 path_.c_str(), static_cast<long long>(start), errno);
    errno = saved;
    return 0;
}

int HistoryStream::sync() {
    // Flushes the data and the file size needed to read it back, but may leave out timestamps.
    return ::fdatasync(fd_);
}

off_t HistoryStream::length() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? st.st_size : -1;
}

int HistoryStream::truncate() {
    readOffset_ = 0;
    return truncateTo(fd_, 0);
}

int HistoryStream::rewind() {
    readOffset_ = 0;
    return 0;
}

int HistoryStream::readRecordBytes(std::vector<char> &raw) {
    raw.clear();
    // readOffset_ moves only once the whole record is read, so after a -1 from here the next call
    // tries the same record again.
    off_t at = readOffset_;
    for (bool last = false; !last;) {
        char mark[4];
        long got = readAt(fd_, at, mark, sizeof mark);
        // The file may end only between records. raw holds the marks too, so it is not empty after
        // a first fragment of length zero.
        if (got == 0 && raw.empty()) return 0;
        if (got != static_cast<long>(sizeof mark)) return -1;
        uint32_t word = 0;
        for (char c : mark) word = (word << 8) | static_cast<unsigned char>(c);
        last = (word & 0x80000000u) != 0;
        uint32_t length = word & 0x7fffffffu;
        // The first test keeps the subtraction from wrapping. Marks count towards the limit, and
        // the check comes before the resize, so a damaged length cannot cause a huge allocation.
        if (raw.size() > kMaxRecord || length > kMaxRecord - raw.size()) return -1;
        size_t start = raw.size();
        raw.insert(raw.end(), mark, mark + sizeof mark);
        raw.resize(start + sizeof mark + length);
        if (length && readAt(fd_, at + 4, raw.data() + start + 4, length) != length) return -1;
        at += 4 + static_cast<off_t>(length);
    }
    readOffset_ = at;
    return 1;
}

int HistoryStream::next(Element *&element) {
    element = nullptr;
    std::vector<char> raw;
    int found = readRecordBytes(raw);
    if (found <= 0) return found;
    auto record = NetRecordStream::overMemory(std::move(raw));
    record->decode();
    Element *e = nullptr;
    // readOffset_ is already past this record, so one that fails to decode is skipped by the next
    // call.
    if (!record->skiprecord() || !Element::route_decode(*record, e)) return -1;
    element = e;
    return 1;
}
