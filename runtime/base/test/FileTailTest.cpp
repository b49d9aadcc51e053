/*
 * Checks FileTail::lastLines against a table of texts, each written to one scratch file and read
 * back with a line count and a byte window. The file is truncated and reused for each case, then
 * unlinked so that the last call meets a missing path.
 */
#include "runtime/base/FileTail.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

std::string scratchFile() {
    char path[] = "/tmp/tarvex-file-tail-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

TEST(FileTail, TheLastLinesWithinTheWindow) {
    const std::string longLine(FileTail::kLineLimit + 10, 'x');
    struct Case {
        const char *name;
        std::string text;
        int count;
        size_t window;
        Lines expected;
    } cases[] = {
        {"an empty file", "", 5, 4096, {}},
        {"fewer lines than asked for", "a\nb\n", 5, 4096, {"a", "b"}},
        {"the last ones of more", "1\n2\n3\n4\n", 2, 4096, {"3", "4"}},
        {"a last line without its newline", "1\n2\n3", 2, 4096, {"2", "3"}},
        {"empty lines count", "1\n\n3\n", 3, 4096, {"1", "", "3"}},
        {"none asked for", "1\n2\n", 0, 4096, {}},
        // The window "bbb\ncc\n" begins inside the line "abbb".
        {"a line cut by the window's start is left out", "abbb\ncc\n", 5, 7, {"cc"}},
        {"a window inside one line", "abcdef\n", 5, 3, {}},
        {"a long line is cut", longLine + "\nend\n", 2, 1 << 16,
         {longLine.substr(0, FileTail::kLineLimit), "end"}},
    };
    const std::string path = scratchFile();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::trunc | std::ios::binary) << c.text;
        // The leftover element shows whether the call replaces the vector or adds to it: the empty
        // file must give {}, not {"stale"}.
        Lines got{"stale"};
        ASSERT_TRUE(FileTail::lastLines(string(path.c_str()), c.count, c.window, got));
        EXPECT_EQ(got, c.expected);
    }
    unlink(path.c_str());
    Lines got;
    // Cleared first, so that an ENOENT left by an earlier call cannot pass for this one's.
    errno = 0;
    EXPECT_FALSE(FileTail::lastLines(string(path.c_str()), 3, 4096, got));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
