// The files the master reads lines from: the tail of a daemon's log for an
// obituary, and the first line of a version file. Each line is cut at 8,191
// bytes.
#pragma once

#include <deque>
#include <string>

#include "runtime/base/String.h"

// The last lines (at most count) of the file; false when it does not open.
bool lastLines(const string &path, int count, std::deque<std::string> &out);
// The file's first line; false when it does not open or has none.
bool firstLine(const string &path, std::string &line);
