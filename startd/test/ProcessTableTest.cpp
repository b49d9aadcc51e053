// The process table over a process file system the test makes, and over
// the machine's own: stat lines as the kernel writes them, a machine with
// more processes than the first allocation, a process that ends during the
// walk, the usage of a starter's tree, and the kill of a leftover that
// checks it is still the process the walk saw.
#include "startd/ProcessTable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/LogCapture.h"

namespace {
namespace fs = std::filesystem;

// A stat line of n fields: pid, (name), state, ppid, then the numbered
// fields as given (field 14 utime, 15 stime, 16 cutime, 17 cstime, 22
// start time), every other field 0.
std::string statLine(int pid, const std::string &name, char state, int ppid, int fields = 52,
                     std::map<int, long long> values = {}) {
    std::string line = std::to_string(pid) + " (" + name + ") " + state + " " +
                       std::to_string(ppid);
    for (int f = 5; f <= fields; ++f) line += " " + std::to_string(values[f]);
    return line + "\n";
}

class ProcFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() /
               ("proc-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root);
        // Not a process: skipped.
        fs::create_directories(root / "self");
        std::ofstream(root / "uptime") << "1 1\n";
    }
    void TearDown() override { fs::remove_all(root); }

    void process(const std::string &line) {
        const std::string pid = line.substr(0, line.find(' '));
        fs::create_directories(root / pid);
        std::ofstream(root / pid / "stat") << line;
    }
    string rootText() const { return string(root.string().c_str()); }

    fs::path root;
    ProcessTable table;
};

TEST(ProcessStatLine, FieldsAreReadAfterTheLastParenthesis) {
    const long hz = sysconf(_SC_CLK_TCK);
    struct Case {
        std::string name;
        int fields;
    } cases[] = {{"bash", 52}, {"a) b (c", 52}, {"x y", 44}, {") )", 43}, {"", 44}};
    for (const Case &c : cases) {
        std::string line = statLine(42, c.name, 'R', 7, c.fields,
                                    {{9, 4194304}, {10, 11}, {11, 12}, {12, 13}, {13, 14},
                                     {14, 3 * hz + 1}, {15, 2}, {16, 5}, {17, 6}, {22, 777},
                                     {36, 8}, {37, 9}});
        _ProcInfo info;
        EXPECT_EQ(ProcessTable::setFieldsFromStat(info, line.c_str(), line.size()), c.fields)
            << c.name;
        EXPECT_EQ(info.pid, 42);
        EXPECT_EQ(std::string(info.comm), c.name);
        EXPECT_EQ(info.state, 'R') << c.name;
        EXPECT_EQ(info.ppid, 7) << c.name;
        EXPECT_EQ(info.flags, 4194304u);
        EXPECT_EQ(info.minflt, 11u);
        EXPECT_EQ(info.cmajflt, 14u);
        EXPECT_EQ(info.utime, 3 * hz + 1);
        EXPECT_EQ(info.cstime, 6);
        EXPECT_EQ(info.starttime, 777u);
        EXPECT_EQ(info.nswap, 8u);
        EXPECT_EQ(info.cnswap, 9u);
    }
    // The name is cut at 16 characters; a line without a name has one field.
    std::string longName = statLine(5, "abcdefghijklmnopqrstuvwxyz", 'S', 1);
    _ProcInfo info;
    ProcessTable::setFieldsFromStat(info, longName.c_str(), longName.size());
    EXPECT_EQ(std::string(info.comm), "abcdefghijklmnop");
    EXPECT_EQ(ProcessTable::setFieldsFromStat(info, "12 S 1 2 3", 10), 1);
}

TEST_F(ProcFixture, AWalkReadsEveryProcessAndGrowsWithTheMachine) {
    process(statLine(0, "swapper", 'S', 0));
    process(statLine(1, "init", 'S', 0));
    process(statLine(2, "gone", 'Z', 1));
    for (int pid = 10; pid < 10 + 1121; ++pid) process(statLine(pid, "p" + std::to_string(pid), 'S', 1));
    // Listed, but ended before its stat file is read.
    fs::create_directories(root / "99999");
    LogCapture log(1);
    ASSERT_EQ(table.walk_tree(rootText()), 1);
    EXPECT_EQ(table.processCount(), 1124);
    EXPECT_EQ(table.entries().size(), 1124u);
    EXPECT_TRUE(log.has("Allocating ProcInfo Table for 1123 processes.\n"));
    EXPECT_TRUE(log.has("Allocating ProcInfo Table for 1222 processes.\n"));
    ASSERT_NE(table.find(0), nullptr);
    EXPECT_STREQ(table.find(0)->name, "*kernel*");
    EXPECT_STREQ(table.find(2)->name, "*zombie*");
    EXPECT_STREQ(table.find(500)->name, "p500");
    EXPECT_EQ(table.find(99999), nullptr);
    // The machine shrinks: the table follows it.
    for (int pid = 10; pid < 10 + 1000; ++pid) fs::remove_all(root / std::to_string(pid));
    ASSERT_EQ(table.walk_tree(rootText()), 1);
    EXPECT_EQ(table.processCount(), 124);
    EXPECT_LE(table.entries().capacity(), 2u * 124);
}

TEST_F(ProcFixture, ADamagedStatFileFailsTheWholeWalk) {
    process(statLine(1, "init", 'S', 0));
    process(statLine(2, "short", 'S', 1, 43));
    LogCapture log(1 | 0x8020000000ULL);
    EXPECT_EQ(table.walk_tree(rootText()), 0);
    EXPECT_TRUE(log.has("Error: file " + root.string() + "/2/stat has only 43 item(s) instead of 44.\n"));
    EXPECT_TRUE(table.entries().empty());
    fs::remove_all(root / "2");
    fs::create_directories(root / "3");
    std::ofstream(root / "3" / "stat");  // empty
    EXPECT_EQ(table.walk_tree(rootText()), 0);
    EXPECT_TRUE(log.has("Unable to read the " + root.string() + "/3/stat file.\n"));
    EXPECT_EQ(table.walk_tree(rootText() + "/none"), 0);
    EXPECT_TRUE(log.has("Cannot open /proc directory.\n"));
}

// The job usage: the starter's reaped children and every live process
// below it (own and reaped); a process that left the tree is not counted.
TEST_F(ProcFixture, TheUsageOfAStartersTree) {
    const long hz = sysconf(_SC_CLK_TCK);
    auto times = [](long long u, long long s, long long cu, long long cs) {
        return std::map<int, long long>{{14, u}, {15, s}, {16, cu}, {17, cs}, {10, 1}};
    };
    process(statLine(1, "init", 'S', 0, 52, times(0, 0, 50 * hz, 0)));
    process(statLine(100, "Tarv_starter", 'S', 1, 52, times(hz, hz / 2, 2 * hz, 0)));
    process(statLine(101, "task", 'R', 100, 52, times(10 * hz, hz, 0, 0)));
    process(statLine(102, "task", 'S', 100, 52, times(hz, 0, 0, 0)));
    process(statLine(103, "grandchild", 'R', 101, 52, times(5 * hz, 0, 3 * hz, hz)));
    process(statLine(104, "daemonised", 'R', 1, 52, times(99 * hz, 0, 0, 0)));
    ASSERT_EQ(table.walk_tree(rootText()), 1);
    Rusage starter, job;
    table.collect_job_usage(*table.find(100), starter, job, 1.0f);
    EXPECT_EQ(starter.ru.ru_utime.tv_sec, 1);
    EXPECT_EQ(starter.ru.ru_stime.tv_usec, 500000);
    EXPECT_EQ(job.ru.ru_utime.tv_sec, 2 + 10 + 1 + 5 + 3);
    EXPECT_EQ(job.ru.ru_stime.tv_sec, 1 + 1);
    EXPECT_EQ(job.ru.ru_minflt, 3);
    // Scaled by the machine's speed.
    Rusage fast, fastJob;
    table.collect_job_usage(*table.find(100), fast, fastJob, 2.0f);
    EXPECT_EQ(fastJob.ru.ru_utime.tv_sec, 2 * 21);
    std::vector<ProcessTable::Child> children;
    EXPECT_EQ(table.get_child_pids(100, children), 2);
    EXPECT_EQ(children[0].pid + children[1].pid, 101 + 102);
    // In the walk's order.
    EXPECT_LT(table.find(children[0].pid), table.find(children[1].pid));
    EXPECT_EQ(table.get_child_pids(104, children), 0);
}

// Parents that loop (no kernel writes them) end the scan.
TEST_F(ProcFixture, ALoopOfParentsEndsTheScan) {
    process(statLine(5, "a", 'S', 6));
    process(statLine(6, "b", 'S', 5));
    ASSERT_EQ(table.walk_tree(rootText()), 1);
    LogCapture log(1);
    Rusage job;
    table.scan_tree(5, job, 1.0f);
    EXPECT_TRUE(log.has("scan_tree() : Fatal error ... number of processes greater than 2 ...\n"));
}

// A leftover is killed only while it is the process the walk saw.
TEST_F(ProcFixture, ALeftoverIsKilledOnlyWhileItIsTheProcessTheWalkSaw) {
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    ASSERT_GT(child, 0);
    ProcessTable real;
    ASSERT_EQ(real.walk_tree(string("/proc")), 1);
    const ProcessTableEntry *entry = real.find(child);
    ASSERT_NE(entry, nullptr);
    ProcessTable::Child seen{child, entry->info->starttime};
    // Another process under the same pid (its start time differs).
    process(statLine(child, "other", 'S', 1, 52, {{22, static_cast<long long>(seen.starttime + 1)}}));
    EXPECT_EQ(ProcessTable::signalIfSame(rootText(), seen, SIGKILL), -ESRCH);
    EXPECT_EQ(kill(child, 0), 0);
    EXPECT_EQ(ProcessTable::signalIfSame(string("/proc"), seen, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Gone: nothing is signalled.
    EXPECT_EQ(ProcessTable::signalIfSame(string("/proc"), seen, SIGKILL), -ESRCH);
}

// The machine's own process table: a grandchild that burns the processor
// counts in the usage of the tree it was started in.
TEST(ProcessTableOnThisMachine, ABurningGrandchildCounts) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t starter = fork();
    if (starter == 0) {
        pid_t burner = fork();
        if (burner == 0) {
            // 400 ms of its own processor time, however loaded the machine.
            timespec used{};
            do {
                clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
            } while (used.tv_sec == 0 && used.tv_nsec < 400000000L);
            if (write(ready[1], "x", 1) != 1) _exit(2);
            for (;;) pause();
        }
        for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ProcessTable table;
    ASSERT_EQ(table.walk_tree(string("/proc")), 1);
    ASSERT_NE(table.find(starter), nullptr);
    Rusage starterUsage, job;
    table.collect_job_usage(*table.find(starter), starterUsage, job, 1.0f);
    const long micros = job.ru.ru_utime.tv_sec * 1000000L + job.ru.ru_utime.tv_usec +
                        job.ru.ru_stime.tv_sec * 1000000L + job.ru.ru_stime.tv_usec;
    EXPECT_GE(micros, 300000);
    std::vector<ProcessTable::Child> children;
    ASSERT_EQ(table.get_child_pids(starter, children), 1);
    EXPECT_EQ(ProcessTable::signalIfSame(string("/proc"), children[0], SIGKILL), 0);
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}
}  // namespace
