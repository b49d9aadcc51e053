// The raw configuration: the eight buffers that a master's configuration
// service hands out and that the loader hands to a parent (-r). Buffers 0
// to 5 are those of the shared-memory image (classes, users, groups,
// multiclusters, machine groups, clusters) built for command 79; buffer 6
// holds the global configuration strings without references, buffer 7
// those with references ($(NAME)), each a ConfigStringContainer.
#pragma once

#include <vector>

#include "runtime/base/String.h"
#include "runtime/config/ShmImage.h"

class ZqConfig;
class ZqStream;

// The global configuration strings of the files: for each keyword its
// text as written, the file and the line it came from.
struct ConfigStringContainer {
    std::vector<string> keywords, texts, files;
    std::vector<int> lines;

    int route(ZqStream &s);
    bool operator==(const ConfigStringContainer &) const = default;
};

namespace RawBuffers {
constexpr int kCount = 8;

// Builds the eight buffers of a configuration; false with error set to
// the routing failure.
bool build(ZqConfig &config, ShmImage::Buffers &out, string &error);
// Reads eight buffers into an empty configuration and the two containers;
// false with why (nothing of a refused set is kept in config).
bool read(ZqConfig &config, const ShmImage::Buffers &buffers, ConfigStringContainer &plain,
          ConfigStringContainer &expandable, string &why);
// Writes the buffers to a parent over the descriptor: a record with their
// count, then a record with the buffers. False with error set.
bool sendToParent(int fd, const ShmImage::Buffers &buffers, string &error);
// The parent's side: the count, then the buffers.
bool receiveFromChild(int fd, ShmImage::Buffers &buffers, string &why);
}  // namespace RawBuffers
