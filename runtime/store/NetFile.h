// NetFile: a whole file carried on a record stream. The form is the file's
// length (XDR hyper) followed by its bytes in chunks of at most 64 KiB
// (each an XDR opaque); the sender ends the record after the file, so each
// file travels in a record of its own.
#pragma once

#include <cstdint>

#include "runtime/base/String.h"

class FileDesc;
class ZqStream;

class NetFile {
  public:
    static constexpr int64_t kChunk = 64 * 1024;

    // name is the file's name for the log.
    NetFile(const string &name, FileDesc &file, ZqStream &stream)
        : name_(name), file_(file), stream_(stream) {}

    // Sends the file from its first byte; the bytes sent, or -1.
    int64_t sendFile();
    // Writes the file that arrives on the stream into the descriptor (at
    // its current position); the bytes received, or -1. Reads no more than
    // the announced length; a negative length, a stream that ends early or
    // a failed write is a failure, and so is a length above maxLength (when
    // it is not negative), refused before anything is written (EFBIG).
    int64_t receiveFile(int64_t maxLength = -1);
    // The bytes moved by the last send or receive, as far as it got.
    int64_t byteCount() const { return bytes_; }

  private:
    string name_;
    FileDesc &file_;
    ZqStream &stream_;
    int64_t bytes_ = 0;
};
