#include "runtime/store/FileSystemCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "runtime/store/test/StoreTestSupport.h"

// Writers of many files at once are all answered, by fewer syncs than
// writers when they overlap, and a directory that is not there fails.
TEST(FileSystemCommit, ConcurrentWritersAreAnsweredAndAMissingDirectoryFails) {
    constexpr int kWriters = 32;
    TempDir dir;
    FileSystemCommit commit;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            string name = dir.file(std::to_string(i).c_str());
            std::ofstream(name.c_str()) << "bytes of writer " << i;
            if (commit.makeDurable(dir.path()) != 0) ++failed;
        });
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GE(commit.syncCount(), 1u);
    EXPECT_LE(commit.syncCount(), static_cast<uint64_t>(kWriters));

    errno = 0;
    EXPECT_EQ(commit.makeDurable(dir.file("absent")), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(commit.makeDurable(dir.path()), 0) << "the directory held before still serves";
}

// The whole commit of a spool file: data, rename, names. Writers in two
// directories at once, with syncs of both kinds running in both: a
// directory's sync answers only for names made in it, and no sync may run
// on a descriptor closed meanwhile, so every call is answered 0 and every
// final name holds its file.
TEST(FileSystemCommit, NamesOfWritersInTwoDirectoriesAtOnceAreAllMadeDurable) {
    constexpr int kWriters = 16;
    constexpr int kRounds = 8;
    TempDir dirs[2];
    FileSystemCommit commit;
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            const TempDir &dir = dirs[i % 2];
            for (int r = 0; r < kRounds; ++r) {
                std::string name = std::to_string(i) + "." + std::to_string(r);
                string temporary = dir.file((name + ".tmp").c_str());
                string final = dir.file(name.c_str());
                std::ofstream(temporary.c_str()) << "bytes of " << name;
                if (commit.makeDurable(dir.path()) != 0 ||
                    std::rename(temporary.c_str(), final.c_str()) != 0 ||
                    commit.makeNamesDurable(dir.path(), commit.noteNames(dir.path())) != 0)
                    ++failed;
            }
        });
    for (std::thread &t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LE(commit.syncCount(), static_cast<uint64_t>(2 * kWriters * kRounds));
    for (int i = 0; i < kWriters; ++i)
        for (int r = 0; r < kRounds; ++r) {
            std::string name = std::to_string(i) + "." + std::to_string(r);
            std::ifstream in(dirs[i % 2].file(name.c_str()).c_str());
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "bytes of " + name);
        }

    errno = 0;
    EXPECT_EQ(commit.noteNames(dirs[0].file("absent")), 0u);
    EXPECT_EQ(errno, ENOENT);
}

// A sync of the file system that begins after names were noted answers for
// them: their wait runs no directory sync. Names noted after it still get
// one of their own.
TEST(FileSystemCommit, ASyncOfTheFileSystemAfterTheRenameCoversItsName) {
    TempDir dir;
    FileSystemCommit commit;
    std::ofstream(dir.file("a.tmp").c_str()) << "a";
    ASSERT_EQ(commit.makeDurable(dir.path()), 0);
    ASSERT_EQ(std::rename(dir.file("a.tmp").c_str(), dir.file("a").c_str()), 0);
    const uint64_t renamedA = commit.noteNames(dir.path());
    ASSERT_NE(renamedA, 0u);

    std::ofstream(dir.file("b.tmp").c_str()) << "b";
    ASSERT_EQ(commit.makeDurable(dir.path()), 0);
    const uint64_t syncs = commit.syncCount();
    EXPECT_EQ(commit.makeNamesDurable(dir.path(), renamedA), 0);
    EXPECT_EQ(commit.syncCount(), syncs) << "a's name was covered by b's sync";

    ASSERT_EQ(std::rename(dir.file("b.tmp").c_str(), dir.file("b").c_str()), 0);
    const uint64_t renamedB = commit.noteNames(dir.path());
    EXPECT_EQ(commit.makeNamesDurable(dir.path(), renamedB), 0);
    EXPECT_EQ(commit.syncCount(), syncs + 1) << "no sync began after b's rename";
}
