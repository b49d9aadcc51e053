// The configuration image of the shared-memory segment: six buffers, in
// this order, of classes (type 2), users (9), groups (5), multiclusters
// (117), machine groups (176) and clusters (3). Each buffer is one XDR
// record: pairs of a string element with a stanza's name and the stanza
// object in its element form, ended by the integer element -1. Defaults
// come first (the "default" class, user, group and cluster stanzas, the
// default machine-group values); machines travel inside their machine
// groups, adapters inside their machines, regions inside this cluster.
//
// The segment: a header, then the six buffers back to back.
//
//   magic "TARVCFG\0", version 1, header size, total size (header and
//   buffers), the configuration's source stamp, the time written, the
//   buffer count 6, the write sequence, then for each buffer its type code,
//   offset and length, and last a checksum (FNV-1a 64 over the header with
//   the sequence and checksum fields zero, then over the buffers).
//
// The write sequence is odd while a loader rewrites the segment in place
// and even once it is done: a reader copies the image between two equal
// even readings of it, so it holds the old image or the new one, never a
// mix. A reader checks every field, offset and length against the
// segment's size before it reads a byte of a buffer, and the checksum over
// its own copy of the bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/String.h"

class ZqConfig;

class ShmImage {
public:
    static constexpr int kBufferCount = 6;
    static constexpr uint32_t kVersion = 1;
    static constexpr char kMagic[8] = {'T', 'A', 'R', 'V', 'C', 'F', 'G', '\0'};
    // The command codes whose route-context words frame the buffers: the
    // image itself and the raw buffers sent for the configuration service.
    static constexpr uint32_t kImageCommand = 115;
    static constexpr uint32_t kRawCommand = 79;

    using Buffers = std::vector<std::vector<char>>;

    struct BufferEntry {
        uint32_t type;
        uint32_t reserved;
        uint64_t offset;
        uint64_t length;
    };
    struct Header {
        char magic[8];
        uint32_t version;
        uint32_t headerSize;
        uint64_t totalSize;
        uint64_t sourceStamp;
        int64_t writtenAt;
        uint32_t bufferCount;
        uint32_t sequence;
        BufferEntry buffers[kBufferCount];
        uint64_t checksum;
    };

    // The type code of each buffer, in order.
    static int bufferType(int index);
    // The route-context word of the buffers built for a command code.
    static uint32_t routeContext(uint32_t command) { return (command & 0xFFFFFF) | 0xDA000000; }

    // Builds the six buffers of the configuration. On failure answers false
    // with error set to the routing failure ("...: Error routing ZqClass
    // key, name, into buffer.").
    static bool encode(ZqConfig &config, uint32_t command, Buffers &out, string &error);
    // Reads six buffers into an empty configuration; nothing is kept when a
    // buffer is refused (false, with why).
    static bool decode(ZqConfig &config, const Buffers &buffers, string &why);

    // The whole segment content for the buffers.
    static std::vector<char> layout(const Buffers &buffers, uint64_t sourceStamp, int64_t now);
    // Checks a header copied out of a segment of segmentSize bytes; false
    // with why when any field is out of place.
    static bool checkHeader(const Header &h, uint64_t segmentSize, string &why);
    // Checks the checksum of a whole image copy and splits it into buffers.
    static bool split(const std::vector<char> &image, Buffers &out, uint64_t &sourceStamp,
                      string &why);
};
