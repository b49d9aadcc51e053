/*
 * Checks the small file that records who holds a role: what it contains, its mode, its removal,
 * and the cases in which writing must be refused. Each test works in a fresh temporary directory
 * that the fixture creates and deletes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "master/RoleRecord.h"

namespace {

std::string textOf(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class RoleRecord : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable
        // array.
        char pattern[] = "/tmp/role-record-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};

TEST_F(RoleRecord, TheRecordHoldsTheLastHolderAndIsRemoved) {
    // The longer name goes first to prove that the old text is cut off. If it were merely
    // overwritten, the file would read "host2h-longer-name".
    ASSERT_TRUE(writeRoleRecord(string(dir.c_str()), "Tarv_CM", string("a-much-longer-name")));
    ASSERT_TRUE(writeRoleRecord(string(dir.c_str()), "Tarv_CM", string("host2")));
    EXPECT_EQ(textOf(dir + "/Tarv_CM"), "host2") << "the whole text is the holder";
    struct stat st {};
    ASSERT_EQ(stat((dir + "/Tarv_CM").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    removeRoleRecord(string(dir.c_str()), "Tarv_CM");
    EXPECT_NE(access((dir + "/Tarv_CM").c_str(), F_OK), 0);
    removeRoleRecord(string(dir.c_str()), "Tarv_CM");  // absent: nothing to do
}

// In a directory others may write, a name that is a link or another user's
// file is not written through.
TEST_F(RoleRecord, ALinkOrAnotherUsersFileIsLeftAlone) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "kept";
    ASSERT_EQ(symlink(target.c_str(), (dir + "/Tarv_CM").c_str()), 0);
    EXPECT_FALSE(writeRoleRecord(string(dir.c_str()), "Tarv_CM", string("host2")));
    EXPECT_EQ(textOf(target), "kept");
    std::ofstream(dir + "/Tarv_RESD") << "theirs";
    // Giving a file to another user needs root, and without it the test stops here. Root could
    // write the file regardless of its mode, so the refusal below has to come from writeRoleRecord
    // itself.
    ASSERT_EQ(chown((dir + "/Tarv_RESD").c_str(), 12345, 12345), 0);
    EXPECT_FALSE(writeRoleRecord(string(dir.c_str()), "Tarv_RESD", string("host2")));
    EXPECT_EQ(textOf(dir + "/Tarv_RESD"), "theirs");
    // Removing the link removes the link only.
    removeRoleRecord(string(dir.c_str()), "Tarv_CM");
    EXPECT_EQ(textOf(target), "kept");
}

}  // namespace
