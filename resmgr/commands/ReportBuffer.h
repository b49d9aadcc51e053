// The byte block a machine report travels in from its connection to the
// machine's own queue: the rest of the request record, read as it arrives,
// and a reader over it for the local twin.
#pragma once

#include <vector>

#include "runtime/net/RecordBytes.h"

namespace ReportBuffer {
// The largest report accepted: a bound on what a peer can make the daemon
// hold.
constexpr size_t kMaxBytes = 16u << 20;

inline bool readRest(ZqStream &s, std::vector<char> &out) {
    return RecordBytes::readRest(s, out, kMaxBytes);
}
using RecordBytes::reader;
}  // namespace ReportBuffer
