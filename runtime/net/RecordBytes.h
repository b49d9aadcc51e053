// The rest of a request record read whole before anything is applied, so
// that no lock is held while the peer sends, and a reader over such bytes.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "runtime/stream/ZqStream.h"

namespace RecordBytes {
// Reads the rest of the current input record into out (it grows as the
// bytes arrive); false when the record is cut short, misaligned or longer
// than maxBytes, the bound on what a peer can make the daemon hold.
bool readRest(ZqStream &s, std::vector<char> &out, size_t maxBytes);
// A decoding stream positioned at the start of the bytes.
std::unique_ptr<NetRecordStream> reader(const std::vector<char> &bytes);
}  // namespace RecordBytes
