// The key line of the master configuration file: where an old one stood,
// the text without it and the new line last; the file rewritten whole with
// its mode kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "configurator/ShmKeyFile.h"

namespace {
TEST(ShmKeyLine, TheOldLineGoesAndTheNewOneComesLast) {
    struct Case {
        const char *name;
        const char *before;
        const char *after;
    } cases[] = {
        {"in the middle", "TarvConfig = a\nTarvConfigShmKey = 5\nTarvDB = none\n",
         "TarvConfig = a\nTarvDB = none\nTarvConfigShmKey = 77\n"},
        {"no key line", "TarvConfig = a\n", "TarvConfig = a\nTarvConfigShmKey = 77\n"},
        {"last, without its newline", "TarvConfig = a\nTarvConfigShmKey = 5",
         "TarvConfig = a\nTarvConfigShmKey = 77\n"},
        {"empty", "", "TarvConfigShmKey = 77\n"},
        {"only the first of two", "TarvConfigShmKey = 1\nX = 2\nTarvConfigShmKey = 3\n",
         "X = 2\nTarvConfigShmKey = 3\nTarvConfigShmKey = 77\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(withShmKeyLine(c.before, 77), c.after) << c.name;
}

TEST(ShmKeyLine, TheFileIsReplacedWholeWithItsMode) {
    char dir[] = "/tmp/tarvex-keyline-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/Tarv.cfg";
    {
        std::ofstream out(path);
        out << "TarvConfigShmKey = 5\nTarvConfig = a\n";
    }
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    writeShmKeyLine(-12, path.c_str());
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "TarvConfig = a\nTarvConfigShmKey = -12\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A missing file is made with the line alone; no temporary file stays.
    const std::string fresh = std::string(dir) + "/new.cfg";
    writeShmKeyLine(3, fresh.c_str());
    std::ifstream made(fresh);
    std::stringstream made_text;
    made_text << made.rdbuf();
    EXPECT_EQ(made_text.str(), "TarvConfigShmKey = 3\n");
    EXPECT_EQ(std::system(("test $(ls " + std::string(dir) + " | wc -l) -eq 2").c_str()), 0);
    (void)!std::system(("rm -rf " + std::string(dir)).c_str());
}
}  // namespace
