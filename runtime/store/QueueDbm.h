// QueueDbm: one open dbm pair (gdbm's ndbm compatibility: "<path>.dir" and
// "<path>.pag"), with the record operations the job queues need and the
// syncs that make them durable. A writer holds an exclusive lock on the
// .dir file (a reader a shared one), so two daemons never write one queue.
// Not thread-safe: the queue object serialises its calls.
#pragma once

#include <sys/types.h>

// gdbm's ndbm.h declares C functions without saying so.
extern "C" {
#include <ndbm.h>
}

#include <memory>
#include <vector>

#include "runtime/base/String.h"

class QueueDbm {
  public:
    ~QueueDbm();
    QueueDbm(const QueueDbm &) = delete;
    QueueDbm &operator=(const QueueDbm &) = delete;

    // Opens (with O_CREAT in flags: creates) the pair; null with errno set.
    // A new pair is made durable (files and directory synced) before it is
    // answered.
    static std::unique_ptr<QueueDbm> open(const string &path, int flags, mode_t mode);

    static string dirPath(const string &path) { return path + ".dir"; }
    static string pagPath(const string &path) { return path + ".pag"; }

    // The stored value of key: 1 found, 0 absent, -1 error (errno).
    int fetch(const std::vector<char> &key, std::vector<char> &value);
    // 0 or -1 (errno).
    int store(const std::vector<char> &key, const std::vector<char> &value);
    // 0 (also when absent) or -1.
    int remove(const std::vector<char> &key);
    // Every key in the file; 0 or -1.
    int keys(std::vector<std::vector<char>> &out);

    // The data (and sizes) of both files on stable storage; 0 or -1.
    int sync();
    // Bytes of both files; -1 on failure.
    long long fileSize() const;
    bool readOnly() const { return readOnly_; }

  private:
    QueueDbm(DBM *db, bool readOnly) : db_(db), readOnly_(readOnly) {}
    // errno from the last failed dbm call.
    void setErrno() const;

    DBM *db_;
    bool readOnly_;
};
