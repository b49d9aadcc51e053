// Entries another user put under a step file's name in a world-writable
// directory: never read as the step's file (no link followed, no FIFO
// waited for), never "already there", and replaced by the step's file
// when it is made, with what a link pointed at left as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "StoreTestSupport.h"
#include "runtime/model/Status.h"
#include "runtime/store/StatusFile.h"
#include "runtime/store/UsageFile.h"

namespace {

const char *const kStep = "node1.example.12.0";
// Has to differ from the user running the tests, since ownership is what sets a planted entry
// apart.
constexpr uid_t kOtherUser = 65534;

// Follows links, and gives an empty string for a file that cannot be opened. It is used on the
// targets of the links, not on planted entries.
std::string contentOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries are planted in dir, while the files that the links point at live in rootOnly. Each test
// compares those targets with their earlier content after working on the planted name.
class PlantedStepFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (geteuid() != 0) GTEST_SKIP() << "planting as another user needs root";
        // The execute directory's mode.
        ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
        std::ofstream(rootFile) << "root's own file";
        // A status file of the daemon elsewhere, holding a dispatch time.
        StatusFile elsewhere(rootOnly.path(), kStep);
        ASSERT_EQ(elsewhere.create(), StatusFile::OK);
        // Differs from the 1234 saved by the tests, so a value read through the link could not
        // pass for the step's own.
        ASSERT_EQ(elsewhere.saveInt64(18, 999), StatusFile::OK);
        // The whole content is kept, so a change to any part of the file is noticed and not just
        // one to this field.
        rootStatusBefore = contentOf(elsewhere.path().c_str());
    }

    // Puts the case's entry at path, owned by the other user.
    struct Case {
        const char *name;
        std::function<void(const std::string &)> plant;
    };
    std::vector<Case> cases() {
        // lchown changes the owner of a link itself. With chown, the two link cases would give
        // root's own files to the other user.
        auto mine = [](const std::string &at) {
            ASSERT_EQ(lchown(at.c_str(), kOtherUser, kOtherUser), 0) << at;
        };
        return {
            {"a user's regular file",
             [=](const std::string &at) {
                 std::ofstream(at) << "not a status file";
                 mine(at);
             }},
            {"a FIFO",
             [=](const std::string &at) {
                 // Opening a FIFO for reading normally waits for a writer, and none ever comes
                 // here, so a plain open would hang the test.
                 ASSERT_EQ(mkfifo(at.c_str(), 0666), 0);
                 mine(at);
             }},
            {"a link to root's file",
             [=, this](const std::string &at) {
                 ASSERT_EQ(symlink(rootFile.c_str(), at.c_str()), 0);
                 mine(at);
             }},
            {"a link to a status file of root's elsewhere",
             [=, this](const std::string &at) {
                 // The target is a valid status file owned by root, so checks of content or owner
                 // made through the link would pass. Only noticing the link itself tells it apart.
                 ASSERT_EQ(symlink(StatusFile::fileName(rootOnly.path(), kStep).c_str(),
                                   at.c_str()),
                           0);
                 mine(at);
             }},
            {"a user's directory with a file in it",
             [=](const std::string &at) {
                 // A directory that is not empty can be neither unlinked nor replaced by renaming
                 // a file over it, so this case needs more than the others to clear the name.
                 ASSERT_EQ(mkdir(at.c_str(), 0777), 0);
                 std::ofstream(at + "/inside") << "x";
                 mine(at + "/inside");
                 mine(at);
             }},
        };
    }

    // What the links pointed at is as it was.
    void expectTargetsUntouched() {
        EXPECT_EQ(contentOf(rootFile), "root's own file");
        EXPECT_EQ(contentOf(StatusFile::fileName(rootOnly.path(), kStep).c_str()),
                  rootStatusBefore);
    }

    TempDir dir;
    TempDir rootOnly;
    // Built from rootOnly, so it must stay declared after it: members are initialized in order of
    // declaration.
    std::string rootFile = std::string(rootOnly.path().c_str()) + "/root-file";
    std::string rootStatusBefore;
};

TEST_F(PlantedStepFiles, AStatusFileIsMadeInThePlaceOfWhatAnotherUserPutAtItsName) {
    // Both ways of making the file must end in the same state, so each is run against every
    // planted entry.
    struct Maker {
        const char *name;
        std::function<int(StatusFile &)> make;
    } makers[] = {
        {"made in one write",
         [](StatusFile &f) {
             if (f.beginCreate() != StatusFile::OK) return -1;
             // The result is not checked here, because the test reads the value back after the
             // commit.
             f.saveInt64(18, 1234);
             return f.commitCreate();
         }},
        {"made empty, then written",
         [](StatusFile &f) {
             int made = f.create();
             return made == StatusFile::OK ? f.saveInt64(18, 1234) : made;
         }},
    };
    for (const Maker &m : makers) {
        for (const Case &c : cases()) {
            SCOPED_TRACE(std::string(m.name) + ", " + c.name);
            StatusFile file(dir.path(), kStep);
            c.plant(file.path().c_str());
            int64_t value = 0;
            // Before the file is made, the entry counts as absent, and neither reading nor saving
            // may use it. A save must not make the file either.
            EXPECT_EQ(file.fileExists(), 0);
            EXPECT_EQ(file.restoreInt64(18, value), StatusFile::IO_ERROR);
            EXPECT_EQ(file.saveInt(2, 1), StatusFile::IO_ERROR);
            expectTargetsUntouched();

            ASSERT_EQ(m.make(file), StatusFile::OK) << "the planted entry is not the step's file";
            struct stat st {};
            // lstat looks at the entry itself. With stat, a link left in place would pass as the
            // regular file it points at.
            ASSERT_EQ(lstat(file.path().c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(file.fileExists(), 1);
            EXPECT_EQ(file.restoreInt64(18, value), StatusFile::OK);
            EXPECT_EQ(value, 1234);
            expectTargetsUntouched();
            // Our own file is the step's: made again, it is there already.
            StatusFile again(dir.path(), kStep);
            EXPECT_EQ(again.create(), StatusFile::EXISTS);
            // Frees the name, since the next case plants its entry at the same path.
            ASSERT_EQ(unlink(file.path().c_str()), 0);
        }
    }
}

TEST_F(PlantedStepFiles, AUsageFileIsNotReadFromWhatAnotherUserPutAtItsNameAndReplacesIt) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        UsageFile usage(dir.path(), kStep);
        c.plant(usage.path().c_str());
        Status read;
        EXPECT_EQ(usage.fileRead(read), UsageFile::IO_ERROR);
        Status written;
        written.jobUsage().ru.ru_utime.tv_sec = 21;
        // One call both replaces the planted entry and writes the usage; there is no separate step
        // to create the file.
        ASSERT_EQ(usage.fileWrite(written), UsageFile::OK);
        ASSERT_EQ(usage.fileRead(read), UsageFile::OK);
        EXPECT_EQ(read.jobUsage().ru.ru_utime.tv_sec, 21);
        expectTargetsUntouched();
        ASSERT_EQ(unlink(usage.path().c_str()), 0);
    }
}

// Orders for one step at once, with a user's file at its name: one makes
// the file, every other finds it made; none removes the file another made.
TEST_F(PlantedStepFiles, MakersOfOneStepAtOnceMakeOneFile) {
    constexpr int kMakers = 8;
    // A race may not show in a single run, so the same contest is repeated with a freshly planted
    // file each time.
    for (int round = 0; round < 20; ++round) {
        const std::string path = StatusFile::fileName(dir.path(), kStep).c_str();
        std::ofstream(path) << "planted";
        ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
        // Shared by all the threads, hence atomic. The -1 matches no maker, whose numbers run from
        // 0 to 7.
        std::atomic<int> made{0}, found{0}, winner{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < kMakers; ++i)
            threads.emplace_back([&, i] {
                StatusFile f(dir.path(), kStep);
                // Only the answer of commitCreate decides who made the file, so the results of
                // these two calls are not looked at.
                f.beginCreate();
                f.saveInt(2, i);
                int answer = f.commitCreate();
                if (answer == StatusFile::OK) {
                    ++made;
                    winner = i;
                } else if (answer == StatusFile::EXISTS) {
                    ++found;
                }
            });
        // All makers must be done before the counts are compared and the file is read and removed.
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(made.load(), 1);
        EXPECT_EQ(found.load(), kMakers - 1);
        int held = -1;
        EXPECT_EQ(StatusFile(dir.path(), kStep).restoreInt(2, held), StatusFile::OK);
        // The number in the file must be that of the maker that was told OK, which shows that none
        // of the other seven got its own content in.
        EXPECT_EQ(held, winner.load());
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
}

}  // namespace
