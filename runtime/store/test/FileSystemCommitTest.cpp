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
                    commit.makeNamesDurable(dir.path()) != 0)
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
    EXPECT_EQ(commit.makeNamesDurable(dirs[0].file("absent")), -1);
    EXPECT_EQ(errno, ENOENT);
}
