// The job-key sets and the keys file, on real files in a scratch spool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "resmgr/JobKeySetManager.h"
#include "runtime/stream/ZqStream.h"

namespace {
// A file that cannot be opened reads as no bytes, which differs from every keysFileOf result: even
// the one for no names holds the version.
std::vector<char> bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// manager reads it.
void writeBytes(const std::string &path, const std::vector<char> &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

// A keys file in the daemon's form holding sets of the given names, the
// i-th with start 0x10000 * (i + 1).
std::vector<char> keysFileOf(const std::vector<std::string> &names) {
    // Held by reference, as the daemon's list holds them.
    ContextList<JobKeySet> list;
    list.ownsElements = 0;
    list.lookupByKey = 0;
    UiList<JobKeySet>::cursor_t c = nullptr;
    for (size_t i = 0; i < names.size(); ++i)
        list.insert_last(new JobKeySet(string(names[i].c_str()), static_cast<int>(i + 1) << 16), c);
    auto s = NetRecordStream::overMemory();
    s->encode();
    s->updateMode = 0;
    int version = 210;
    // Version, list, end of record is the order the manager's files are compared in, byte for
    // byte, so a change to the saved form has to be made here too.
    EXPECT_TRUE(s->route(version) && list.routeFastPath(*s) && s->endofrecord(1));
    return s->buffer();
}

class KeySets : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array.
        char pattern[] = "/tmp/tarvex-keys-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Stands for a daemon start: the directory must be set before the load, which reads the keys
    // file in it. A second call in one test plays the restart.
    std::unique_ptr<JobKeySetManager> manager() {
        auto m = std::make_unique<JobKeySetManager>();
        m->setSpoolDirectory(string(dir.c_str()));
        m->loadJobKeySets();
        return m;
    }
    // Callers hold the manager's lock, as the daemon's ScheddReset does.
    static int startOf(JobKeySetManager &m, const char *name) {
        // The guard lasts until the return, so the set's start is read under the lock as well. The
        // -1 cannot be mistaken for a start, as those expected here are positive multiples of
        // 0x10000.
        SemaphoreWriteGuard hold(m.lock());
        JobKeySet *set = m.getJobKeySet(string(name));
        return set ? set->_job_key_range_start : -1;
    }
    std::string keys() const { return dir + "/keys"; }

    std::string dir;
};

TEST_F(KeySets, AFreshSpoolGetsAnEmptyFileAndRangesInOrderThatOutliveARestart) {
    auto first = manager();
    struct stat st {};
    ASSERT_EQ(stat(keys().c_str(), &st), 0);
    // The exact mode is expected: under a umask of 022, asking open for 0660 would alone leave
    // 0640.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(stat((keys() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(first->count(), 0);
    EXPECT_EQ(bytesOf(keys()), keysFileOf({}));

    // Names are compared exactly: the short and the full form are two.
    EXPECT_EQ(startOf(*first, "node1"), 0x10000);
    EXPECT_EQ(startOf(*first, "node1.example.com"), 0x20000);
    EXPECT_EQ(startOf(*first, "node1"), 0x10000);
    const std::vector<char> saved = bytesOf(keys());
    EXPECT_EQ(saved, keysFileOf({"node1", "node1.example.com"}));

    // The first manager is still alive here, so what the second one loads was saved when the names
    // were added, not at a shutdown.
    auto again = manager();
    EXPECT_EQ(startOf(*again, "node1.example.com"), 0x20000);
    EXPECT_EQ(startOf(*again, "node1"), 0x10000);
    EXPECT_EQ(bytesOf(keys()), saved) << "a known name must not rewrite the file";
    EXPECT_EQ(startOf(*again, "node2"), 0x30000);
    EXPECT_FALSE(std::filesystem::exists(keys() + ".tmp"));
}

TEST_F(KeySets, AFileRemovedWhileRunningComesBackWithEverySet) {
    auto m = manager();
    ASSERT_EQ(startOf(*m, "a"), 0x10000);
    ASSERT_EQ(startOf(*m, "b"), 0x20000);
    ASSERT_EQ(unlink(keys().c_str()), 0);
    // The rewrite must come from the sets in memory. Starting over from the missing file would
    // lose "a" and "b" and hand 0x10000 to "c".
    EXPECT_EQ(startOf(*m, "c"), 0x30000);
    EXPECT_EQ(bytesOf(keys()), keysFileOf({"a", "b", "c"}));
}

TEST_F(KeySets, OldBytesAfterTheRecordAreNotRead) {
    std::vector<char> file = keysFileOf({"x", "y"});
    const std::vector<char> longer = keysFileOf({"x", "y", "a-much-longer-name-that-was-here"});
    // Gives what a shorter record written over a longer one leaves: the first bytes are the
    // two-set file, the rest is the tail of the three-set file. Were the tail read, "z" would not
    // get 0x30000, the third range.
    file.insert(file.end(), longer.begin() + file.size(), longer.end());
    writeBytes(keys(), file);
    auto m = manager();
    EXPECT_FALSE(m->partial());
    EXPECT_EQ(m->count(), 2);
    EXPECT_EQ(startOf(*m, "z"), 0x30000);
}

TEST_F(KeySets, ADamagedFileKeepsTheSetsBeforeTheDamageAndGivesNoNewRangeUntilItReadsWhole) {
    const std::vector<char> whole = keysFileOf({"a", "b", "c"});
    // Cut inside the last set: its name is read, its start is not.
    writeBytes(keys(), std::vector<char>(whole.begin(), whole.end() - 40));
    auto m = manager();
    EXPECT_TRUE(m->partial());
    EXPECT_EQ(m->count(), 2);
    EXPECT_EQ(startOf(*m, "b"), 0x20000);
    EXPECT_EQ(startOf(*m, "new"), -1) << "the next save would have dropped \"c\"";

    writeBytes(keys(), whole);
    // The same manager has to read the mended file before it gives a range. Counting on from its
    // two sets would give "new" 0x30000, which belongs to "c".
    EXPECT_EQ(startOf(*m, "new"), 0x40000);
    EXPECT_FALSE(m->partial());
    EXPECT_EQ(bytesOf(keys()), keysFileOf({"a", "b", "c", "new"}));
}

TEST_F(KeySets, EveryRangeTakenAnswersNone) {
    std::vector<std::string> names;
    for (int i = 0; i < JobKeySetManager::kSetCount; ++i) names.push_back("n" + std::to_string(i));
    writeBytes(keys(), keysFileOf(names));
    auto m = manager();
    ASSERT_EQ(m->count(), JobKeySetManager::kSetCount);
    // Index 32766 has start 32767 << 16 = 0x7fff0000. One step further, 32768 << 16, would reach
    // the sign bit of a 32-bit int.
    EXPECT_EQ(startOf(*m, "n32766"), 0x7fff0000);
    EXPECT_EQ(startOf(*m, "one-more"), -1);
}

TEST_F(KeySets, AFileLockedByAnotherProcessGivesNoRange) {
    auto m = manager();
    ASSERT_EQ(startOf(*m, "known"), 0x10000);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // fcntl locks belong to a process and do not conflict within it, so another process has to
    // hold this one.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open((keys() + ".lock").c_str(), O_RDWR);
        // The zeroed l_start and l_len cover the whole file, since length 0 means up to its end.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // The lock lasts as long as the child does, so it waits here until it is killed.
        pause();
        _exit(0);
    }
    char ok = 0;
    // Blocks until the child has tried for the lock, so the requests below cannot run ahead of it.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
    // A known set needs no file; a new one needs the lock, for five tries.
    EXPECT_EQ(startOf(*m, "known"), 0x10000);
    EXPECT_EQ(startOf(*m, "new"), -1);
    kill(child, SIGKILL);
    // Once the child is reaped its lock is gone, so the last request cannot meet it. That request
    // gets 0x20000: the refused one used up no range.
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(startOf(*m, "new"), 0x20000);
}
}  // namespace

namespace {
TEST_F(KeySets, ConcurrentFirstRequestsGetDistinctRangesAllOnDisk) {
    auto m = manager();
    constexpr int kThreads = 16, kEach = 8;
    // Sized before the threads start: each writes only its own slots, such as 2 * 8 + 3 = 19 for t
    // = 2, i = 3, and nothing reallocates.
    std::vector<int> starts(kThreads * kEach, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                SemaphoreWriteGuard hold(m->lock());
                JobKeySet *set = m->getJobKeySet(string(("h" + std::to_string(t * kEach + i)).c_str()));
                starts[t * kEach + i] = set ? set->_job_key_range_start : -1;
            }
        });
    for (std::thread &th : threads) th.join();
    std::set<int> distinct(starts.begin(), starts.end());
    EXPECT_EQ(distinct.size(), starts.size());
    // The size check alone would miss a single refused request, as one -1 is also a distinct
    // value.
    EXPECT_EQ(distinct.count(-1), 0u);
    auto reread = manager();
    EXPECT_EQ(reread->count(), kThreads * kEach);
    for (int i = 0; i < kThreads * kEach; ++i)
        EXPECT_EQ(startOf(*reread, ("h" + std::to_string(i)).c_str()), starts[i]);
}

TEST_F(KeySets, ASetThatCouldNotBeWrittenIsNotAnsweredAndNotKept) {
    auto m = manager();
    ASSERT_EQ(startOf(*m, "a"), 0x10000);
    // The temporary file cannot be made: the write fails.
    ASSERT_EQ(mkdir((keys() + ".tmp").c_str(), 0700), 0);
    EXPECT_EQ(startOf(*m, "b"), -1);
    // A set kept in memory after the failed write would be answered next time with a range that a
    // restart does not know.
    EXPECT_EQ(m->count(), 1);
    ASSERT_EQ(rmdir((keys() + ".tmp").c_str()), 0);
    // The retry gets the range the failed attempt would have had, so no gap is left.
    EXPECT_EQ(startOf(*m, "b"), 0x20000);
    EXPECT_EQ(bytesOf(keys()), keysFileOf({"a", "b"}));
}
}  // namespace
