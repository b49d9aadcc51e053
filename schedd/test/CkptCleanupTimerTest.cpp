// The checkpoint clean-up with a recording program: it runs once per owner
// of the listed files, as that owner, and what it leaves goes back into the
// list together with the names recorded meanwhile; a program named without
// a "/" never runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/security/Administrator.h"
#include "schedd/CkptCleanupTimer.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"

namespace {

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> sortedLines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

class CkptCleanup : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(setAdministrator(string("root")), 0);
        dir = schedd_test::scratchDir("ckpt-cleanup");
        spool = dir + "/spool";
        files = dir + "/files";
        ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(files.c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_EQ(chmod(files.c_str(), 01777), 0);
        // The program records who ran it with what, removes the files it
        // can and keeps the names of the others in its copy.
        write(dir + "/cleanup.sh",
              "#!/bin/sh\n"
              "echo \"$(id -u) $2 $(wc -l < \"$1\")\" >> '" + files + "/runs'\n"
              "keep=''\n"
              "while read f; do\n"
              "  rm -f \"$f\" 2>/dev/null; [ -e \"$f\" ] && keep=\"$keep$f\n\"\n"
              "done < \"$1\"\n"
              "printf '%s' \"$keep\" > \"$1\"\n"
              "echo cleaned\n");
        chmod((dir + "/cleanup.sh").c_str(), 0755);
        write(files + "/runs", "");
        chmod((files + "/runs").c_str(), 0666);
    }
    void TearDown() override { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
    void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    std::string list() { return spool + "/ckpt_file_list"; }

    std::string dir, spool, files;
    Semaphore lock{1, 0};
};

TEST_F(CkptCleanup, TheProgramRunsOncePerOwnerAsThatOwnerAndLeftoversReturn) {
    const std::string mine = files + "/root.ckpt", theirs = files + "/nobody.ckpt",
                      locked = files + "/locked.ckpt";
    write(mine, "x");
    write(theirs, "x");
    write(locked, "x");
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    // A file of nobody's in a directory nobody cannot write: it stays.
    const std::string closed = dir + "/closed";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    const std::string kept = closed + "/kept.ckpt";
    write(kept, "x");
    ASSERT_EQ(chown(kept.c_str(), 65534, 65534), 0);
    write(list(), mine + "\n" + theirs + "\n" + kept + "\n" + files + "/gone.ckpt\n");
    CkptCleanupTimer timer(string(spool.c_str()), lock);
    LogCapture log(D::ALWAYS | 0x200);
    timer.cleanUp(string((dir + "/cleanup.sh").c_str()), 3600);
    struct stat st;
    EXPECT_NE(stat(mine.c_str(), &st), 0);
    EXPECT_NE(stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(sortedLines(readFile(files + "/runs")),
              (std::vector<std::string>{"0 3600 1", "65534 3600 2"}));
    EXPECT_EQ(readFile(list()), kept + "\n");
    EXPECT_TRUE(log.has("Output from checkpoint cleanup program:\n"));
    EXPECT_TRUE(log.has("\tcleaned\n"));
    // Only the list is left in the spool.
    EXPECT_EQ(std::system(("test $(ls '" + spool + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(CkptCleanup, AProgramWithoutASlashNeverRunsAndTheListKeepsGrowing) {
    write(list(), files + "/a.ckpt\n");
    CkptCleanupTimer timer(string(spool.c_str()), lock);
    timer.cleanUp(string("cleanup.sh"), 60);
    EXPECT_EQ(readFile(list()), files + "/a.ckpt\n");
    EXPECT_EQ(readFile(files + "/runs"), "");
}

}  // namespace
