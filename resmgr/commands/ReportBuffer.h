// The byte block a machine report travels in from its connection to the
// machine's own queue: the rest of the request record, read as it arrives,
// and a reader over it for the local twin.
#pragma once

#include <memory>
#include <vector>

#include "runtime/stream/ZqStream.h"

namespace ReportBuffer {
// The largest report accepted: a bound on what a peer can make the daemon
// hold.
constexpr size_t kMaxBytes = 16u << 20;

// Reads the rest of the current input record into out; false when the
// record is cut short, misaligned or longer than kMaxBytes.
bool readRest(ZqStream &s, std::vector<char> &out);
// A decoding stream positioned at the start of the buffered report.
std::unique_ptr<NetRecordStream> reader(const std::vector<char> &bytes);
}  // namespace ReportBuffer
