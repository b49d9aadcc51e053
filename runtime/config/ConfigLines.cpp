/*
 * Loads a configuration file whole and cuts its text into names and values. readConfigFile checks
 * the opened file before reading it, logicalLines turns the text into numbered lines, and
 * splitAssignment and splitLabel each try one form on such a line. The two forms exclude each
 * other, since one allows no colon before the first = and the other requires it, and a splitter
 * that answers false leaves its outputs alone.
 */
#include "runtime/config/ConfigLines.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Dropping \r here lets files with CRLF line ends read like any others.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool isKeywordChar(char c, bool first) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') return true;
    return !first && c >= '0' && c <= '9';
}

bool isStanzaNameChar(char c) {
    return isKeywordChar(c, false) || c == '.' || c == '-';
}
}  // namespace

bool readConfigFile(const string &path, string &contents, string &why) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the regular-file test
    // below then turns the FIFO away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        why = string::format("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Asking the descriptor rather than the path ties these checks to the very file that is read,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = string::format("%s is not a regular file", path.c_str());
        ::close(fd);
        return false;
    }
    // A set-user-id program takes its configuration only from files that
    // no one but root can have written.
    if (getauxval(AT_SECURE) && (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))) {
        why = string::format("%s is not owned by root and writable by root alone", path.c_str());
        ::close(fd);
        return false;
    }
    if (st.st_size > kMaxConfigFileBytes) {
        why = string::format("%s is larger than %ld bytes", path.c_str(), kMaxConfigFileBytes);
        ::close(fd);
        return false;
    }
    std::vector<char> bytes;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = string::format("cannot read %s: %s", path.c_str(), std::strerror(errno));
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        // Counted again while reading because the file can grow after fstat; exactly
        // kMaxConfigFileBytes is still accepted.
        if (static_cast<long>(bytes.size()) + n > kMaxConfigFileBytes) {
            why = string::format("%s is larger than %ld bytes", path.c_str(), kMaxConfigFileBytes);
            ::close(fd);
            return false;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    contents = string(bytes.data(), static_cast<int>(bytes.size()));
    return true;
}

std::vector<ConfigLine> logicalLines(std::string_view contents) {
    std::vector<ConfigLine> lines;
    string pending;
    bool continuing = false;
    int start = 0;
    int number = 0;
    size_t pos = 0;
    while (pos < contents.size()) {
        size_t end = contents.find('\n', pos);
        if (end == std::string_view::npos) end = contents.size();
        std::string_view text = trim(contents.substr(pos, end - pos));
        pos = end + 1;
        ++number;
        // Applies only outside a continuation: after a backslash, a # line is joined as text, and
        // a blank line ends the logical line.
        if (!continuing && (text.empty() || text.front() == '#')) continue;
        bool continues = !text.empty() && text.back() == '\\';
        // The second trim drops the blanks before the backslash, so "A = 1  \" followed by "  2"
        // becomes "A = 1 2", numbered as the first of the two.
        if (continues) text = trim(text.substr(0, text.size() - 1));
        if (!continuing) {
            start = number;
            pending.clear();
        } else if (!text.empty() && !pending.empty()) {
            pending += ' ';
        }
        pending += string(text);
        continuing = continues;
        if (!continuing && !pending.empty()) lines.push_back({start, pending});
    }
    // A backslash on the last line has nothing to join, but the text gathered so far is still
    // delivered.
    if (continuing && !pending.empty()) lines.push_back({start, pending});
    return lines;
}

bool splitAssignment(std::string_view line, string &name, string &value) {
    // The first = divides the line: "A = b=c" gives the value "b=c", and "A =" succeeds with an
    // empty value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty() || !isKeywordChar(key.front(), true)) return false;
    for (char c : key)
        if (!isKeywordChar(c, false)) return false;
    name = string(key);
    value = string(trim(line.substr(eq + 1)));
    return true;
}

bool splitLabel(std::string_view line, string &name, string &rest) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && eq < colon) return false;
    std::string_view label = trim(line.substr(0, colon));
    if (label.empty()) return false;
    for (char c : label)
        if (!isStanzaNameChar(c)) return false;
    name = string(label);
    rest = string(trim(line.substr(colon + 1)));
    return true;
}
