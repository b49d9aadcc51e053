// Reading a daemon's log file from a process test: its lines, where a text
// first stands, how often it stands, and waiting until it has been written.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> linesOf(const std::string &path);
// The index of the first line that contains text, or -1.
int indexOf(const std::vector<std::string> &lines, const std::string &text);
// How many lines of the file contain text.
int countOf(const std::string &path, const std::string &text);
// Whether text stands in at least times lines within 20 seconds.
bool waitFor(const std::string &path, const std::string &text, int times = 1);
