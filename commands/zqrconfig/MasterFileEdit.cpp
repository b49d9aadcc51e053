/*
 * Looks up values in the master configuration file and rewrites its text. Lookups go through the
 * logical lines of the configuration reader, while edits work line by line on the whole text. A
 * caller reads with readLines, changes the string with commentOutLines, stores it with
 * writeContents, and hands the first text it read to file_rollback when a later step fails.
 */
#include "commands/zqrconfig/MasterFileEdit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "commands/frame/CommandFrame.h"
#include "runtime/base/Log.h"
#include "runtime/config/ConfigLines.h"

bool get_config_value(const std::string &path, const char *keyword, std::string &value) {
    string contents, why;
    if (!readConfigFile(string(path.c_str()), contents, why)) return false;
    bool found = false;
    for (const ConfigLine &line : logicalLines(std::string_view(contents.c_str(), contents.length()))) {
        string name, text;
        if (splitAssignment(std::string_view(line.text.c_str(), line.text.length()), name, text) &&
            name.caseCompare(keyword) == 0) {
            // No early exit: with A = 1 followed by A = 2 the caller gets 2. When nothing matches,
            // value keeps what the caller had in it.
            value = text.c_str();
            found = true;
        }
    }
    return found;
}

bool readLines(const std::string &path, std::string &contents) {
    string text, why;
    if (!readConfigFile(string(path.c_str()), text, why)) return false;
    contents.assign(text.c_str(), static_cast<size_t>(text.length()));
    if (!contents.empty() && contents.back() != '\n') contents += '\n';
    return true;
}

bool writeContents(const std::string &path, const std::string &contents) {
    // Without O_CREAT a missing file is a failure, not a new file. Writing in place keeps the
    // owner and mode.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < contents.size()) {
        // write may take only part of the text, so the loop goes on from done.
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

std::string commentOutLines(const std::string &contents, const char *needle, const char *unless) {
    std::string out;
    size_t start = 0;
    while (start < contents.size()) {
        size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        const std::string line = contents.substr(start, end - start);
        std::string lower;
        // Only the line is lowered, so needle and unless must be given in lower case.
        for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t first = lower.find_first_not_of(" \t");
        const bool inForce = first != std::string::npos && lower[first] != '#';
        if (inForce && lower.find(needle) != std::string::npos &&
            !(unless && lower.find(unless) != std::string::npos))
            out += "#";
        out += line + "\n";
        start = end + 1;
    }
    return out;
}

void file_rollback(const std::string &path, const std::string &text, mode_t mode) {
    if (!path.empty() && !text.empty()) {
        (void)writeContents(path, text);
        (void)chmod(path.c_str(), mode);
    }
    dprintfx(D::ALWAYS, 61, 2, "%1$s: The database was not initialized.\n", cmdName);
}
