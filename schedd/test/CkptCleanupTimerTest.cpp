// The checkpoint clean-up with a recording program: it runs once, as the
// administrator (a user of its own, never root), and what it leaves goes
// back into the list; a program named without a "/" never runs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/security/Administrator.h"
#include "runtime/security/test/SecurityTestUsers.h"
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

// A site whose administrator is the first test user: the spool is its,
// the files directory anyone's (sticky), the program its to run.
class CkptCleanup : public ::testing::Test {
  protected:
    void SetUp() override {
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        const passwd *pw = getpwnam(users.first.c_str());
        ASSERT_NE(pw, nullptr);
        admin = pw->pw_uid, adminGid = pw->pw_gid;
        pw = getpwnam(users.second.c_str());
        ASSERT_NE(pw, nullptr);
        other = pw->pw_uid;
        ASSERT_EQ(setAdministrator(string(users.first.c_str())), 0);
        dir = schedd_test::scratchDir("ckpt-cleanup");
        spool = dir + "/spool";
        files = dir + "/files";
        ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
        ASSERT_EQ(chown(spool.c_str(), admin, adminGid), 0);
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
    void TearDown() override {
        setAdministrator(string("root"));
        if (!dir.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
        }
    }
    void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::trunc) << text;
    }
    // A file of owner's with some text.
    void make(const std::string &path, uid_t owner) {
        write(path, "x");
        ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    std::string list() { return spool + "/ckpt_file_list"; }

    uid_t admin = 0, other = 0;
    gid_t adminGid = 0;
    std::string dir, spool, files;
    Semaphore lock{1, 0};
};

TEST_F(CkptCleanup, TheProgramRunsOnceAsTheAdministratorAndWhatItCannotRemoveStaysListed) {
    // A root-owned file in root's directory, another user's file in the
    // sticky directory: the administrator can remove neither.
    const std::string closed = dir + "/closed", adminsDir = dir + "/admins";
    ASSERT_EQ(mkdir(closed.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(adminsDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(adminsDir.c_str(), admin, adminGid), 0);
    struct Case {
        const char *what;
        std::string path;
        uid_t owner;
        bool removed;
    } cases[] = {
        {"the administrator's own", files + "/admin.ckpt", admin, true},
        {"another user's in the administrator's directory", adminsDir + "/other.ckpt", other,
         true},
        {"root's in root's directory", closed + "/root.ckpt", 0, false},
        {"another user's in a sticky directory", files + "/other.ckpt", other, false},
    };
    std::string names, kept;
    for (const Case &c : cases) {
        make(c.path, c.owner);
        names += c.path + "\n";
        if (!c.removed) kept += c.path + "\n";
    }
    // The daemon writes the list as the administrator.
    write(list(), names + files + "/gone.ckpt\n");
    ASSERT_EQ(chown(list().c_str(), admin, adminGid), 0);
    CkptCleanupTimer timer(string(spool.c_str()), lock);
    LogCapture log(D::ALWAYS | 0x200);
    timer.cleanUp(string((dir + "/cleanup.sh").c_str()), 3600);
    for (const Case &c : cases) {
        struct stat st;
        EXPECT_EQ(stat(c.path.c_str(), &st) != 0, c.removed) << c.what;
        if (!c.removed) {
            EXPECT_TRUE(log.has("CkptFileCleanup: " + c.path + " is left for the next clean-up.\n"))
                << c.what;
        }
    }
    EXPECT_EQ(readFile(files + "/runs"), std::to_string(admin) + " 3600 5\n");
    EXPECT_EQ(readFile(list()), kept);
    EXPECT_TRUE(log.has("Output from checkpoint cleanup program:\n"));
    EXPECT_TRUE(log.has("\tcleaned\n"));
    // Only the list is left in the spool.
    EXPECT_EQ(std::system(("test $(ls '" + spool + "' | wc -l) -eq 1").c_str()), 0);
}

TEST_F(CkptCleanup, WithRootOrNobodyKnownAsTheAdministratorTheProgramNeverRuns) {
    const struct {
        const char *administrator, *who;
    } cases[] = {{"root", "root"}, {"tvnosuchadmin", "not known"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.administrator);
        setAdministrator(string(c.administrator));
        const std::string root = files + "/root.ckpt";
        make(root, 0);
        write(list(), root + "\n");
        CkptCleanupTimer timer(string(spool.c_str()), lock);
        LogCapture log(D::ALWAYS);
        timer.cleanUp(string((dir + "/cleanup.sh").c_str()), 60);
        struct stat st;
        EXPECT_EQ(stat(root.c_str(), &st), 0);
        EXPECT_EQ(readFile(list()), root + "\n");
        EXPECT_EQ(readFile(files + "/runs"), "");
        EXPECT_TRUE(log.has("CkptFileCleanup: checkpoint cleanup program " + dir +
                            "/cleanup.sh is not run: it runs as the administrator, who is " +
                            c.who + ".\n"));
    }
}

TEST_F(CkptCleanup, AProgramWithoutASlashNeverRunsAndTheListKeepsGrowing) {
    write(list(), files + "/a.ckpt\n");
    CkptCleanupTimer timer(string(spool.c_str()), lock);
    timer.cleanUp(string("cleanup.sh"), 60);
    EXPECT_EQ(readFile(list()), files + "/a.ckpt\n");
    EXPECT_EQ(readFile(files + "/runs"), "");
}

}  // namespace
