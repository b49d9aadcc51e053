#include "runtime/store/SpareFiles.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "runtime/security/EffectiveUser.h"
#include "runtime/store/SealedFile.h"

namespace {

// A spare of directory once the keeper has made one (-1 after 10 s).
int readySpare(const string &directory) {
    for (int i = 0; i < 10000; ++i) {
        int fd = SpareFiles::take(directory);
        if (fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

std::vector<std::string> namesIn(const string &directory) {
    std::vector<std::string> names;
    DIR *d = ::opendir(directory.c_str());
    if (!d) return names;
    while (dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

class SpareFilesTest : public ::testing::Test {
  protected:
    void TearDown() override { SpareFiles::keepIn(string()); }
    TempDir dir;
};

// Files written where spares are kept are whole and each is its own; a
// thread under another user gets no spare of the keeper's and makes its
// file as that user; another directory gets none.
TEST_F(SpareFilesTest, WritesTakeSparesMadeAsTheirWriterWouldMakeThem) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    SpareFiles::keepIn(dir.path());
    int fd = readySpare(dir.path());
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::close(fd);
    EXPECT_EQ(SpareFiles::take(dir.path() + "/elsewhere"), -1);

    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i) {
        const string path = dir.file(("f" + std::to_string(i)).c_str());
        std::vector<char> content(100 + i, static_cast<char>('a' + i % 26));
        ASSERT_EQ(SealedFile::create(path, content, 0640, true, SealedFile::Lasting::Atomic),
                  SealedFile::Result::Ok);
        content.push_back('!');
        ASSERT_EQ(SealedFile::write(path, content, 0640, nullptr, true,
                                    SealedFile::Lasting::Atomic),
                  SealedFile::Result::Ok);
    }
    for (int i = 0; i < kFiles; ++i) {
        std::vector<char> content;
        ASSERT_EQ(SealedFile::read(dir.file(("f" + std::to_string(i)).c_str()), content),
                  SealedFile::Result::Ok);
        std::vector<char> expected(100 + i, static_cast<char>('a' + i % 26));
        expected.push_back('!');
        EXPECT_EQ(content, expected) << i;
    }
    EXPECT_EQ(namesIn(dir.path()).size(), static_cast<size_t>(kFiles));

    struct passwd *nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_GE(fd = readySpare(dir.path()), 0);
    ::close(fd);
    int spare = 0;
    SealedFile::Result made = SealedFile::Result::IoError;
    std::thread([&] {
        EffectiveUser::Scope as(nobody->pw_uid);
        if (!as.ok()) return;
        spare = SpareFiles::take(dir.path());
        made = SealedFile::create(dir.file("theirs"), {'x'}, 0644, true,
                                  SealedFile::Lasting::Atomic);
    }).join();
    EXPECT_EQ(spare, -1);
    ASSERT_EQ(made, SealedFile::Result::Ok);
    ASSERT_EQ(::stat(dir.file("theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

// The kept directory's name moved to another file system: its spares,
// which cannot be linked there, are not handed out, and writes go on.
TEST_F(SpareFilesTest, ANameNowOnAnotherFileSystemGetsNoSpareOfTheOld) {
    SmallFileSystem other("1m");
    if (!other.mounted()) GTEST_SKIP() << other.why();
    const string name = dir.file("execute");
    const string here = dir.file("here");
    ASSERT_EQ(::mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(here.c_str(), name.c_str()), 0);
    SpareFiles::keepIn(name);
    int fd = readySpare(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more are made

    const string there = other.file("");
    ASSERT_EQ(::unlink(name.c_str()), 0);
    ASSERT_EQ(::symlink(there.c_str(), name.c_str()), 0);
    for (int i = 0; i < 10; ++i) {
        const string path = name + ("/f" + std::to_string(i)).c_str();
        EXPECT_EQ(SealedFile::create(path, {'y'}, 0640, true, SealedFile::Lasting::Atomic),
                  SealedFile::Result::Ok) << i;
        EXPECT_EQ(SealedFile::write(path, {'z'}, 0640, nullptr, true, SealedFile::Lasting::Atomic),
                  SealedFile::Result::Ok) << i;
    }
    std::vector<char> content;
    ASSERT_EQ(SealedFile::read(other.file("f9"), content), SealedFile::Result::Ok);
    EXPECT_EQ(content, std::vector<char>{'z'});
}

// The kept directory's name now leads to a new directory of the same file
// system: a spare of the old one (made with its group and default access)
// is not handed out.
TEST_F(SpareFilesTest, ANameNowOfAnotherDirectoryGetsNoSpareOfTheOld) {
    const string name = dir.file("execute");
    const string first = dir.file("first"), second = dir.file("second");
    ASSERT_EQ(::mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(second.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(first.c_str(), name.c_str()), 0);
    SpareFiles::keepIn(name);
    int fd = readySpare(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stock is full again

    ASSERT_EQ(::unlink(name.c_str()), 0);
    ASSERT_EQ(::symlink(second.c_str(), name.c_str()), 0);
    EXPECT_EQ(SpareFiles::take(name), -1);
    EXPECT_EQ(SealedFile::create(name + "/f", {'y'}, 0640, true, SealedFile::Lasting::Atomic),
              SealedFile::Result::Ok);
    EXPECT_EQ(namesIn(second), std::vector<std::string>{"f"});
}

}  // namespace
