/*
 * Reads forward from the start of the file, so a long log takes time but never more memory than
 * count lines and the one being read.
 */
#include "master/LogTail.h"

#include <fstream>

namespace {
constexpr size_t kLineLimit = 8191;
}  // namespace

bool lastLines(const string &path, int count, std::deque<std::string> &out) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (count <= 0) continue;
        if (line.size() > kLineLimit) line.resize(kLineLimit);
        out.push_back(line);
        if (static_cast<int>(out.size()) > count) out.pop_front();
    }
    return true;
}

bool firstLine(const string &path, std::string &line) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) return false;
    // A last line without a newline still counts; an empty file has none.
    if (!std::getline(in, line) && line.empty()) return false;
    if (line.size() > kLineLimit) line.resize(kLineLimit);
    return true;
}
