/*
 * Wraps gdbm's ndbm interface so that failures come back through return values and errno. fetch,
 * store, keys and records clear errno first, so that setErrno() does not mistake a stale value for
 * this call's error and can fall back to EIO. Data the library returns stays its property: fetch
 * and keys copy it out, while records lends it to the visitor.
 */
#include "runtime/store/QueueDbm.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/store/FileTruncate.h"

namespace {

// The library takes non-const pointers even for input, hence the cast; the size must fit an int.
datum datumOf(const char *bytes, size_t size) {
    datum d;
    d.dptr = const_cast<char *>(bytes);
    d.dsize = static_cast<int>(size);
    return d;
}

datum datumOf(const std::vector<char> &bytes) {
    return datumOf(bytes.data(), bytes.size());
}

}  // namespace

QueueDbm::~QueueDbm() {
    dbm_close(db_);
}

// Clearing the library's error flag keeps this failure from showing up again in a later call's
// dbm_error check.
void QueueDbm::setErrno() const {
    // gdbm's own code says little; the system's errno, when set, says more.
    dbm_clearerr(db_);
    if (errno == 0) errno = EIO;
}

std::unique_ptr<QueueDbm> QueueDbm::open(const string &path, int flags, mode_t mode) {
    errno = 0;
    DBM *db = dbm_open(const_cast<char *>(path.c_str()), flags, static_cast<int>(mode));
    if (!db) {
        if (errno == 0) errno = EIO;
        return nullptr;
    }
    return std::unique_ptr<QueueDbm>(new QueueDbm(db));
}

int QueueDbm::fetch(const char *key, size_t keySize, std::vector<char> &value) {
    errno = 0;
    datum d = dbm_fetch(db_, datumOf(key, keySize));
    // A null pointer means either no such key or a failure; the error flag tells which.
    if (!d.dptr) {
        if (dbm_error(db_)) {
            setErrno();
            return -1;
        }
        return 0;
    }
    value.assign(d.dptr, d.dptr + d.dsize);
    return 1;
}

int QueueDbm::store(const char *key, size_t keySize, const std::vector<char> &value) {
    errno = 0;
    if (dbm_store(db_, datumOf(key, keySize), datumOf(value), DBM_REPLACE) != 0) {
        setErrno();
        return -1;
    }
    return 0;
}

int QueueDbm::keys(std::vector<std::vector<char>> &out) {
    out.clear();
    errno = 0;
    for (datum k = dbm_firstkey(db_); k.dptr; k = dbm_nextkey(db_))
        out.emplace_back(k.dptr, k.dptr + k.dsize);
    if (dbm_error(db_)) {
        setErrno();
        return -1;
    }
    return 0;
}

// The pointers given to visit must not be kept after it returns. It must not store into or delete
// from this database either, as that can make the walk miss keys.
int QueueDbm::records(const Visit &visit) {
    errno = 0;
    for (datum k = dbm_firstkey(db_); k.dptr; k = dbm_nextkey(db_)) {
        // The walk has just read this record's entry: the look-up finds it
        // in gdbm's cache of the current bucket.
        datum v = dbm_fetch(db_, k);
        if (!v.dptr) {
            if (!dbm_error(db_)) errno = EIO;  // listed, yet not found
            setErrno();
            return -1;
        }
        visit(k.dptr, static_cast<size_t>(k.dsize), v.dptr, static_cast<size_t>(v.dsize));
    }
    if (dbm_error(db_)) {
        setErrno();
        return -1;
    }
    return 0;
}

int QueueDbm::unmapped() {
    int off = 0;
    if (gdbm_setopt(db_->file, GDBM_SETMMAP, &off, sizeof off) == 0) return 0;
    if (errno == 0) errno = EIO;
    return -1;
}

int QueueDbm::writeBack() {
    constexpr unsigned kAll =
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    // Offset 0 with length 0 covers the file to its end. The call waits for the data pages but
    // flushes neither metadata nor the disk's cache, so it does not replace fsync.
    return ::sync_file_range(dbm_pagfno(db_), 0, 0, kAll);
}

long long QueueDbm::fileSize() const {
    struct stat pag, dir;
    if (::fstat(dbm_pagfno(db_), &pag) != 0 || ::fstat(dbm_dirfno(db_), &dir) != 0) return -1;
    return static_cast<long long>(pag.st_size) + dir.st_size;
}

void QueueDbm::freeReplacedInSteps(off_t stepBytes) {
    // The open descriptor still reaches the old file after a rename has given its name to another.
    freeUnlinkedInSteps(dbm_pagfno(db_), stepBytes);
}
