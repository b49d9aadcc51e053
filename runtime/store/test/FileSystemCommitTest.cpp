#include "runtime/store/FileSystemCommit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fstream>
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
