#include "runtime/store/QueueDbm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/store/FileDesc.h"

namespace {

datum datumOf(const std::vector<char> &bytes) {
    datum d;
    d.dptr = const_cast<char *>(bytes.data());
    d.dsize = static_cast<int>(bytes.size());
    return d;
}

}  // namespace

QueueDbm::~QueueDbm() {
    dbm_close(db_);
}

void QueueDbm::setErrno() const {
    // gdbm's own code says little; the system's errno, when set, says more.
    dbm_clearerr(db_);
    if (errno == 0) errno = EIO;
}

std::unique_ptr<QueueDbm> QueueDbm::open(const string &path, int flags, mode_t mode) {
    struct stat st;
    bool existed = ::stat(pagPath(path).c_str(), &st) == 0;
    errno = 0;
    DBM *db = dbm_open(const_cast<char *>(path.c_str()), flags, static_cast<int>(mode));
    if (!db) {
        if (errno == 0) errno = EIO;
        return nullptr;
    }
    bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
    std::unique_ptr<QueueDbm> q(new QueueDbm(db, readOnly));
    int failure = 0;
    if (::flock(dbm_dirfno(db), (readOnly ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0)
        failure = errno == EWOULDBLOCK ? EBUSY : errno;
    else if (!existed && !readOnly &&
             (q->sync() != 0 || syncDirectoryOf(pagPath(path).c_str()) != 0))
        failure = errno;
    if (failure) {
        q.reset();  // closing may set errno of its own
        errno = failure;
        return nullptr;
    }
    return q;
}

int QueueDbm::fetch(const std::vector<char> &key, std::vector<char> &value) {
    errno = 0;
    datum d = dbm_fetch(db_, datumOf(key));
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

int QueueDbm::store(const std::vector<char> &key, const std::vector<char> &value) {
    errno = 0;
    if (dbm_store(db_, datumOf(key), datumOf(value), DBM_REPLACE) != 0) {
        setErrno();
        return -1;
    }
    return 0;
}

int QueueDbm::remove(const std::vector<char> &key) {
    errno = 0;
    if (dbm_delete(db_, datumOf(key)) != 0) {
        // Deleting an absent key is not a failure.
        if (!dbm_error(db_)) return 0;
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

int QueueDbm::sync() {
    return ::fdatasync(dbm_pagfno(db_)) == 0 && ::fdatasync(dbm_dirfno(db_)) == 0 ? 0 : -1;
}

long long QueueDbm::fileSize() const {
    struct stat pag, dir;
    if (::fstat(dbm_pagfno(db_), &pag) != 0 || ::fstat(dbm_dirfno(db_), &dir) != 0) return -1;
    return static_cast<long long>(pag.st_size) + dir.st_size;
}
