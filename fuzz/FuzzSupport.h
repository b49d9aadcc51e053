// What the fuzz targets share: a silent log, a private scratch directory
// on a memory file system, and small file helpers. Each target feeds its
// input to the same library code the daemons run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Sends the process's log nowhere (once): the readers log what they
// refuse, and at millions of inputs that is only noise.
void quietLog();

// A directory of this process's own, removed with everything in it at exit.
const std::string &scratchDir();

// Replaces the file at path with the bytes; aborts when it cannot.
void writeFile(const std::string &path, const void *data, size_t size);
void writeFile(const std::string &path, const std::vector<char> &bytes);
void removeFile(const std::string &path);

}  // namespace fuzz
