// The last lines of a text file, such as a daemon's log, read from its end:
// the cost depends on the lines asked for, not on the file's length.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "runtime/base/String.h"

namespace FileTail {

// Each line is cut at this many bytes.
constexpr size_t kLineLimit = 8191;

// The last count lines (without their newlines) that lie wholly within
// the file's last windowBytes; false with errno when the file cannot be
// opened or read.
bool lastLines(const string &path, int count, size_t windowBytes, std::vector<std::string> &out);

}  // namespace FileTail
