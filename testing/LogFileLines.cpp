/*
 * Each question about a path reads the file again from its start, so lines another process has
 * appended since are seen, and a file that cannot be opened counts as empty.
 */
#include "testing/LogFileLines.h"

#include <unistd.h>

#include <fstream>

namespace {
constexpr long kWaitMs = 20000;
}

std::vector<std::string> linesOf(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

int indexOf(const std::vector<std::string> &lines, const std::string &text) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
}

int countOf(const std::string &path, const std::string &text) {
    int n = 0;
    for (const std::string &l : linesOf(path))
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

bool waitFor(const std::string &path, const std::string &text, int times) {
    // Only the sleeps are counted: 20000 / 10 gives 2000 looks, and the time spent reading comes
    // on top.
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (countOf(path, text) >= times) return true;
        usleep(10000);
    }
    return false;
}
