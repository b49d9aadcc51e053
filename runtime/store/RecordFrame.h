// The framing of a job-queue record: a magic word, the payload's length and
// a digest over the record's key and payload, then the payload. A record
// that was torn, damaged, or stored under another key fails the check and
// is never handed to a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace RecordFrame {

constexpr size_t kHeaderSize = 4 + 4 + 16;

// The stored form of payload under key.
bool seal(const std::vector<char> &key, const std::vector<char> &payload, std::vector<char> &out);
// The payload of a stored record, or false when the record is not sound.
bool open(const std::vector<char> &key, const char *stored, size_t length,
          std::vector<char> &payload);
// The same without a copy: where the payload lies within stored.
bool check(const std::vector<char> &key, const char *stored, size_t length,
           const char *&payload, size_t &payloadLength);

}  // namespace RecordFrame
