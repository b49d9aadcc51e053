#include "runtime/store/HistoryStream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "StoreTestSupport.h"
#include "runtime/model/Job.h"
#include "runtime/model/Step.h"

namespace {

// Reads every record of the file; the numbers of the jobs in order.
std::vector<int> jobNumbers(HistoryStream &h, int &last) {
    std::vector<int> numbers;
    EXPECT_EQ(h.rewind(), 0);
    Element *e = nullptr;
    while ((last = h.next(e)) == 1) {
        Job *job = dynamic_cast<Job *>(e);
        numbers.push_back(job ? job->number() : -1);
        e->deallocate();
    }
    return numbers;
}

TEST(HistoryStream, AppendsRecordsThatReadBackInOrder) {
    TempDir dir;
    auto h = HistoryStream::open(dir.file("history").c_str(), 0660);
    ASSERT_TRUE(h);
    for (int n = 1; n <= 5; ++n) {
        Job *job = makeJob(n, 2, 100 * n);
        EXPECT_EQ(h->append(*job), 1);
        job->deallocate();
    }
    EXPECT_EQ(h->sync(), 0);
    int last = 0;
    EXPECT_EQ(jobNumbers(*h, last), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(last, 0) << "the end of the file, not a damaged record";

    // Another stream on the same file (the next open of the daemon) sees them.
    auto again = HistoryStream::open(dir.file("history").c_str(), 0660);
    ASSERT_TRUE(again);
    EXPECT_EQ(jobNumbers(*again, last).size(), 5u);

    EXPECT_EQ(h->truncate(), 0);
    EXPECT_EQ(h->length(), 0);
    EXPECT_TRUE(jobNumbers(*h, last).empty());
}

TEST(HistoryStream, ATornRecordAtTheEndIsReportedNotDecoded) {
    TempDir dir;
    string path = dir.file("history");
    auto h = HistoryStream::open(path.c_str(), 0660);
    ASSERT_TRUE(h);
    Job *job = makeJob(9, 1, 50);
    ASSERT_EQ(h->append(*job), 1);
    off_t whole = h->length();
    ASSERT_EQ(h->append(*job), 1);
    job->deallocate();
    ASSERT_EQ(truncate(path.c_str(), whole + (h->length() - whole) / 2), 0);

    int last = 0;
    EXPECT_EQ(jobNumbers(*h, last), (std::vector<int>{9}));
    EXPECT_EQ(last, -1);
}

// What a crash in the middle of an append leaves at the end of the file
// is cut off at the next open, so that the next record is readable again.
TEST(HistoryStream, ATornRecordIsCutOffWhenTheFileIsOpenedAgain) {
    struct Tear {
        const char *what;
        off_t keep;  // bytes of the torn record left
    } tears[] = {
        {"part of the first record mark", 2},
        {"a record mark alone", 4},
        {"half of the first fragment", 2000},
        {"the first fragment whole, the last one missing", 4 + 4096},
        {"all but the last byte", -1},
    };
    for (const Tear &t : tears) {
        SCOPED_TRACE(t.what);
        TempDir dir;
        string path = dir.file("history");
        off_t whole = 0, torn = 0;
        {
            auto h = HistoryStream::open(path.c_str(), 0660);
            ASSERT_TRUE(h);
            Job *job = makeJob(9, 1, 50);
            ASSERT_EQ(h->append(*job), 1);
            job->deallocate();
            whole = h->length();
            Job *big = makeJob(10, 1, 6000);  // more than one fragment
            ASSERT_EQ(h->append(*big), 1);
            big->deallocate();
            torn = h->length() - whole;
        }
        ASSERT_GT(torn, 4 + 4096 + 1);
        const off_t left = t.keep < 0 ? torn - 1 : t.keep;
        ASSERT_EQ(truncate(path.c_str(), whole + left), 0);
        const std::string before = readWholeFile(path);

        auto h = HistoryStream::open(path.c_str(), 0660);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->length(), whole);
        // The bytes cut off are kept beside the file.
        EXPECT_EQ(readWholeFile(path + ".torn"), before.substr(static_cast<size_t>(whole)));
        Job *next = makeJob(11, 1, 50);
        ASSERT_EQ(h->append(*next), 1);
        next->deallocate();
        int last = 0;
        EXPECT_EQ(jobNumbers(*h, last), (std::vector<int>{9, 11}));
        EXPECT_EQ(last, 0);
    }
}

// Record marks written into the file after it was opened (by damage, or
// by another writer gone wrong) may claim any length: a record longer than
// the limit is damage, however its fragments add up, and is never read
// into memory. The reader runs with little address space, so that an
// attempt to allocate the claimed bytes kills it.
TEST(HistoryStream, FragmentsBeyondTheRecordLimitAreDamageNotAllocated) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    TempDir dir;
    string path = dir.file("history");
    auto h = HistoryStream::open(path.c_str(), 0660);
    ASSERT_TRUE(h);
    auto mark = [](uint32_t word) {
        std::string m(4, '\0');
        for (int i = 0; i < 4; ++i) m[i] = static_cast<char>((word >> (24 - 8 * i)) & 0xff);
        return m;
    };
    constexpr uint32_t kLimit = ZqStream::kMaxDecodedBytes;
    {
        std::ofstream out(path.c_str(), std::ios::binary);
        out << mark(kLimit) << std::string(kLimit, 'x') << mark(0x80000000u | 0x7fffffffu);
        ASSERT_TRUE(out.good());
    }
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for a record up to the limit, not for what the marks claim.
        long usedKb = 0;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmSize:", 0) == 0) usedKb = std::stol(line.substr(7));
        rlim_t room = (static_cast<rlim_t>(usedKb) << 10) + (512u << 20);
        struct rlimit limit = {room, room};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
        try {
            Element *e = nullptr;
            _exit(h->next(e) == -1 && !e ? 0 : 1);
        } catch (...) {
            _exit(3);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
#endif
}

// A full file system fails the append and leaves the file exactly as it
// was: no partial record.
TEST(HistoryStream, AFailedAppendOnAFullFileSystemLeavesTheFileAsItWas) {
    SmallFileSystem fs("64k");
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    string path = fs.file("history");
    auto h = HistoryStream::open(path.c_str(), 0660);
    ASSERT_TRUE(h);
    Job *small = makeJob(1, 1, 200);
    ASSERT_EQ(h->append(*small), 1);
    ASSERT_EQ(h->append(*small), 1);
    small->deallocate();
    ASSERT_TRUE(fs.fill("filler"));
    // Two pages free again: a record of 32 KB gets partly written before
    // the file system refuses the rest.
    struct stat st;
    ASSERT_EQ(stat(fs.file("filler").c_str(), &st), 0);
    ASSERT_EQ(truncate(fs.file("filler").c_str(), st.st_size - 8192), 0);
    std::string before = readWholeFile(path);

    Job *big = makeJob(2, 4, 8000);
    errno = 0;
    EXPECT_EQ(h->append(*big), 0);
    EXPECT_EQ(errno, ENOSPC);
    big->deallocate();
    EXPECT_EQ(readWholeFile(path), before);

    // The space the partial record took is free again for the next one.
    small = makeJob(3, 1, 200);
    EXPECT_EQ(h->append(*small), 1);
    small->deallocate();
    int last = 0;
    EXPECT_EQ(jobNumbers(*h, last), (std::vector<int>{1, 1, 3}));
    EXPECT_EQ(last, 0);
}

}  // namespace
