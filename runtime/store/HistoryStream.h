// HistoryStream: a history file as a stream of XDR records, one element per
// record, appended at the end. An append is encoded in memory first and
// written with one write; when the write fails (a full file system, an I/O
// error) the file is cut back to its length before the record, so no
// partial record is ever left behind; a record torn by a crash in the
// middle of an append is cut off when the file is next opened. Appends and
// that repair hold an exclusive lock on the file, so an open never cuts
// another process's append in flight.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/base/String.h"
#include "runtime/stream/ZqStream.h"

class Element;

class HistoryStream {
  public:
    ~HistoryStream();
    HistoryStream(const HistoryStream &) = delete;
    HistoryStream &operator=(const HistoryStream &) = delete;

    // Opens the file for reading and appending, creating it with mode and
    // cutting it back to the end of its last whole record; null with errno
    // set on failure.
    static std::unique_ptr<HistoryStream> open(const char *path, mode_t mode);

    const string &path() const { return path_; }
    int fd() const { return fd_; }

    // Appends the element as one record, routed with the given route
    // context. 1 on success; 0 on failure with errno set and the file as it
    // was before the call.
    int append(Element &element, uint32_t routeContext = RouteContext::HISTORY);
    // The appended records on stable storage; 0 or -1 with errno.
    int sync();
    // The file's length in bytes, -1 on failure.
    off_t length() const;
    // Empties the file; 0 or -1 with errno.
    int truncate();

    // Starts reading at the first record.
    int rewind();
    // Reads the next record into a new element made by the factories: 1 when
    // one was read, 0 at the end of the file, -1 for a record that cannot be
    // read (element left null).
    int next(Element *&element);

  private:
    HistoryStream(int fd, const string &path) : fd_(fd), path_(path) {}

    // The bytes (record marks included) of the record at readOffset_: 1, 0
    // at the end of the file, -1 for a torn or oversized record.
    int readRecordBytes(std::vector<char> &raw);
    // The length of the file up to the end of its last whole record, by
    // the record marks alone; -1 on a read failure.
    off_t wholeRecordsEnd(off_t length) const;
    // Cuts off a record torn at the end, keeping its bytes in "<path>.torn";
    // 0 or -1 with errno (the file is then left as it is).
    int cutTornTail();
    // Appends the bytes [from, to) of the file to path, durably.
    int keepBytes(off_t from, off_t to, const string &path) const;

    int fd_;
    string path_;
    off_t readOffset_ = 0;
};
