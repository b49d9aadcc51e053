// QueueDbm: one open dbm pair (gdbm's ndbm compatibility: "<path>.dir" and
// "<path>.pag"), with the record operations a queue's checkpoint needs. The
// .pag file holds the records; gdbm makes the .dir file a separate small
// marker (magic and version; older releases made it a hard link of the .pag
// file, which a writer's open replaces by such a marker).
// Not thread-safe: the queue object serialises its calls.
#pragma once

#include <sys/types.h>

// gdbm's ndbm.h declares C functions without saying so.
extern "C" {
#include <ndbm.h>
}

#include <functional>
#include <memory>
#include <vector>

#include "runtime/base/String.h"

class QueueDbm {
  public:
    ~QueueDbm();
    QueueDbm(const QueueDbm &) = delete;
    QueueDbm &operator=(const QueueDbm &) = delete;

    // Opens (with O_CREAT in flags: creates) the pair; null with errno set.
    static std::unique_ptr<QueueDbm> open(const string &path, int flags, mode_t mode);

    static string dirPath(const string &path) { return path + ".dir"; }
    static string pagPath(const string &path) { return path + ".pag"; }

    // The stored value of key: 1 found, 0 absent, -1 error (errno).
    int fetch(const std::vector<char> &key, std::vector<char> &value) {
        return fetch(key.data(), key.size(), value);
    }
    int fetch(const char *key, size_t keySize, std::vector<char> &value);
    // 0 or -1 (errno).
    int store(const std::vector<char> &key, const std::vector<char> &value) {
        return store(key.data(), key.size(), value);
    }
    int store(const char *key, size_t keySize, const std::vector<char> &value);
    // Every key in the file; 0 or -1.
    int keys(std::vector<std::vector<char>> &out);
    // Every record in the file's own order, each value read while its
    // bucket is at hand (not by a look-up of its key in another one). The
    // bytes are valid during the call only. 0 or -1.
    using Visit =
        std::function<void(const char *key, size_t keySize, const char *value, size_t valueSize)>;
    int records(const Visit &visit);

    // Has gdbm read and write the file instead of mapping it: much faster
    // for a pair that is written through once (mapping remaps at every
    // growth of the file), and a pair read through once leaves its pages
    // in the page cache rather than resident in the process. 0 or -1 with
    // errno.
    int unmapped();

    // Bytes of both files; -1 on failure.
    long long fileSize() const;
    // A pair replaced by another: see freeUnlinkedInSteps.
    void freeReplacedInSteps(off_t stepBytes);

    // For a pair being written through once: what was written to the .pag
    // file so far goes to the disk now, and the call returns once it is
    // there (not durable: the metadata is not synced). Written in paced
    // pieces like this, a big file never has so much waiting in the page
    // cache that another file's sync queues behind it. The pages written
    // stay in the cache, clean: gdbm writes its records and buckets in
    // pieces smaller than a page, often into pages written before (space
    // it freed), and a dropped page would be read back from the disk
    // first, one write at a time. 0 or -1 with errno.
    int writeBack();

  private:
    explicit QueueDbm(DBM *db) : db_(db) {}
    // errno from the last failed dbm call.
    void setErrno() const;

    DBM *db_;
};
