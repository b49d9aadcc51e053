// The CPU-affinity table: its entries in the LOGICAL and PHYSICAL modes,
// the count of entries free for reservation along every path of a step,
// real starters pinned and read back from /proc, and the table a restarted
// daemon rebuilds from the running starters' masks.
#include "startd/StartdLinuxCpuAffinity.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {
using Mode = StartdLinuxCpuAffinity::Mode;

// A machine the test is not: its CPUs and their packages, pinned to in
// name only.
class FakeProbe : public StartdLinuxCpuAffinity::Probe {
  public:
    FakeProbe(std::vector<int> cpus, std::map<int, int> packages, int failPinAt = -1)
        : cpus_(std::move(cpus)), packages_(std::move(packages)), failPinAt_(failPinAt) {}
    bool ownMask(cpu_set_t &mask, int &) override {
        CPU_ZERO(&mask);
        for (int cpu : cpus_) CPU_SET(cpu, &mask);
        return true;
    }
    bool pinSelf(const cpu_set_t &mask, int &err) override {
        if (CPU_COUNT(&mask) != 1) return true;  // the saved mask back
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &mask)) on_ = cpu;
        if (on_ == failPinAt_) {
            err = EINVAL;
            return false;
        }
        return true;
    }
    int packageId() override {
        auto it = packages_.find(on_);
        return it == packages_.end() ? 0 : it->second;
    }

  private:
    std::vector<int> cpus_;
    std::map<int, int> packages_;
    int failPinAt_;
    int on_ = -1;
};

std::string maskText(const cpu_set_t &mask) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mask)) text += (text.empty() ? "" : ",") + std::to_string(cpu);
    return text;
}

std::string tableText(StartdLinuxCpuAffinity &t) {
    std::string text;
    for (const auto &e : t.entries())
        text += std::to_string(e.lcpu) + "/" + std::to_string(e.pcpu) + "{" + maskText(e.mask) +
                "} ";
    return text;
}

std::unique_ptr<StartdLinuxCpuAffinity> fakeTable(Mode mode, std::vector<int> cpus,
                                                  std::map<int, int> packages = {},
                                                  int failPinAt = -1) {
    return std::make_unique<StartdLinuxCpuAffinity>(
        [mode] { return mode; },
        std::make_unique<FakeProbe>(std::move(cpus), std::move(packages), failPinAt));
}

TEST(CpuAffinity, TheTableOfEachMode) {
    std::map<int, int> alternate;
    for (int cpu = 0; cpu < 8; ++cpu) alternate[cpu] = cpu % 2;
    std::map<int, int> unknown{{0, 0}, {1, -1}};
    struct Case {
        const char *name;
        Mode mode;
        std::vector<int> cpus;
        std::map<int, int> packages;
        int failPinAt;
        const char *table;
        int count;
    } cases[] = {
        {"LOGICAL, 4 CPUs", Mode::Logical, {0, 1, 2, 3}, {}, -1, "0/0{0} 1/0{1} 2/0{2} 3/0{3} ", 4},
        {"PHYSICAL, 2 packages numbered alternately", Mode::Physical, {0, 1, 2, 3, 4, 5, 6, 7},
         alternate, -1, "0/0{0,2,4,6} 1/1{1,3,5,7} ", 2},
        {"LOGICAL, gaps and CPUs beyond the first thousand", Mode::Logical, {1, 4, 5, 1023},
         {}, -1, "1/0{1} 4/0{4} 5/0{5} 1023/0{1023} ", 4},
        {"PHYSICAL, a package that cannot be found", Mode::Physical, {0, 1}, unknown, -1, "", -1},
        {"LOGICAL, a package that cannot be found still pins", Mode::Logical, {0, 1}, unknown, -1,
         "0/0{0} 1/-1{1} ", 2},
        {"a CPU that refuses the thread", Mode::Logical, {0, 1, 2}, {}, 1, "", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = fakeTable(c.mode, c.cpus, c.packages, c.failPinAt);
        const int reserved = t->reserveCpu("s.1.0");
        EXPECT_EQ(tableText(*t), c.table);
        EXPECT_EQ(t->cpuCount(), c.count);
        EXPECT_EQ(reserved, c.count > 0 ? c.count - 1 : -1);
        // A failed build is tried again at the next reservation.
        if (c.count < 0) {
            EXPECT_EQ(t->reserveCpu("s.2.0"), -1);
        }
    }
}

TEST(CpuAffinity, TheMaskTextRunsFromTheHighestCpuDown) {
    auto t = fakeTable(Mode::Logical, {0, 1, 2, 3});
    t->reserveCpu("s.1.0");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(1, &mask);
    CPU_SET(2000, &mask);  // beyond any mask: not set
    EXPECT_EQ(t->printCpuMask(mask), "00010");
}

TEST(CpuAffinity, PackageShiftOfTheLogicalProcessorCount) {
    struct Case {
        int logical, shift;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {6, 3}, {8, 3}, {16, 4}, {255, 8}};
    for (const Case &c : cases) EXPECT_EQ(physicalIdShift(c.logical), c.shift) << c.logical;
}

// A starter stand-in: at each byte on its order pipe it starts a child
// that writes the CPU list the kernel shows for it to the answer pipe.
struct Sleeper {
    pid_t pid;
    int order;
    int answer;
};
std::map<pid_t, Sleeper> &sleepers() {
    static std::map<pid_t, Sleeper> all;
    return all;
}

std::string allowedList(pid_t pid);

pid_t sleeper() {
    int orders[2], answers[2];
    if (pipe(orders) != 0 || pipe(answers) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(orders[1]);
        close(answers[0]);
        char byte;
        while (read(orders[0], &byte, 1) == 1) {
            const pid_t task = fork();
            if (task == 0) {
                const std::string list = allowedList(getpid()) + "\n";
                (void)!write(answers[1], list.c_str(), list.size());
                _exit(0);
            }
            waitpid(task, nullptr, 0);
        }
        _exit(0);
    }
    close(orders[0]);
    close(answers[1]);
    sleepers()[pid] = {pid, orders[1], answers[0]};
    return pid;
}

// The CPU list of a child the stand-in starts now.
std::string childListOf(pid_t pid) {
    const Sleeper &s = sleepers()[pid];
    if (write(s.order, "x", 1) != 1) return "";
    std::string list;
    char c;
    while (read(s.answer, &c, 1) == 1 && c != '\n') list += c;
    return list;
}

void reap(pid_t pid) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto it = sleepers().find(pid);
    if (it == sleepers().end()) return;
    close(it->second.order);
    close(it->second.answer);
    sleepers().erase(it);
}

// The CPU list the kernel shows for the process.
std::string allowedList(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            size_t at = line.find_first_not_of(" \t", 18);
            return at == std::string::npos ? "" : line.substr(at);
        }
    return "";
}

// The first two CPUs this process may run on, the table's machine.
std::vector<int> twoCpus() {
    cpu_set_t own;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof own, &own) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &own)) cpus.push_back(cpu);
    return cpus;
}

// The real machine's table, restricted to two CPUs: the building thread
// runs on them only while the table is built.
class RealTable : public ::testing::Test {
  protected:
    void SetUp() override {
        cpus = twoCpus();
        if (cpus.size() < 2) GTEST_SKIP() << "needs two CPUs";
        ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (int cpu : cpus) CPU_SET(cpu, &two);
        ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    }
    void TearDown() override {
        if (cpus.size() >= 2) sched_setaffinity(0, sizeof saved, &saved);
        for (pid_t pid : children) reap(pid);
    }
    pid_t child() {
        pid_t pid = sleeper();
        children.push_back(pid);
        return pid;
    }
    std::unique_ptr<StartdLinuxCpuAffinity> table() {
        return std::make_unique<StartdLinuxCpuAffinity>([] { return Mode::Logical; });
    }

    std::vector<int> cpus;
    std::vector<pid_t> children;
    cpu_set_t saved;
};

TEST_F(RealTable, EachStarterIsPinnedToItsCpuAndTheThirdStepWaits) {
    auto t = table();
    const pid_t a = child(), b = child();
    EXPECT_EQ(t->reserveCpu("s.1.0"), 1);
    EXPECT_EQ(t->reserveCpu("s.2.0"), 0);
    EXPECT_EQ(t->reserveCpu("s.3.0"), -1);  // rejected with code 25
    t->setAffinity("s.1.0", a);
    t->setAffinity("s.2.0", b);
    EXPECT_EQ(allowedList(a), std::to_string(cpus[0]));
    EXPECT_EQ(allowedList(b), std::to_string(cpus[1]));
    // The building thread has its own CPUs back.
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    EXPECT_EQ(CPU_COUNT(&mine), 2);
    // What the starter starts afterwards runs on its CPU too.
    EXPECT_EQ(childListOf(a), std::to_string(cpus[0]));
    // The starter's end frees its entry for the next step.
    t->clearAffinity("UNSPEC", a);
    EXPECT_EQ(t->availableCount(), 1);
    const pid_t c = child();
    EXPECT_EQ(t->reserveCpu("s.3.0"), 0);
    t->setAffinity("s.3.0", c);
    EXPECT_EQ(allowedList(c), std::to_string(cpus[0]));
}

// Every path a step takes gives back what it holds, once: the count stays
// the free entries less the reservations not yet pinned.
TEST_F(RealTable, TheCountFollowsEveryPathOfAStep) {
    struct Case {
        const char *name;
        // Runs on a fresh table with one step reserved; the step's
        // starter is pid (a live process).
        std::function<void(StartdLinuxCpuAffinity &, pid_t)> path;
        int available;  // after the path
    } cases[] = {
        {"rejected before its start", [](StartdLinuxCpuAffinity &t, pid_t) { t.releaseCpu("s"); },
         2},
        {"rejected after its pin, its starter then reaped",
         [](StartdLinuxCpuAffinity &t, pid_t pid) {
             t.setAffinity("s", pid);
             t.releaseCpu("s");
             t.clearAffinity("UNSPEC", pid);
         },
         2},
        {"reaped, then removed from the table",
         [](StartdLinuxCpuAffinity &t, pid_t pid) {
             t.setAffinity("s", pid);
             t.clearAffinity("UNSPEC", pid);
             t.clearAffinity("s", pid);
         },
         2},
        {"removed without a starter", [](StartdLinuxCpuAffinity &t, pid_t) { t.clearAffinity("s", 0); },
         2},
        {"a starter that no longer exists",
         [](StartdLinuxCpuAffinity &t, pid_t) { t.setAffinity("s", 999999); }, 2},
        {"a reaping of a pid never pinned",
         [](StartdLinuxCpuAffinity &t, pid_t) { t.clearAffinity("UNSPEC", 0); }, 1},
        {"running", [](StartdLinuxCpuAffinity &t, pid_t pid) { t.setAffinity("s", pid); }, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = table();
        const pid_t pid = child();
        ASSERT_EQ(t->reserveCpu("s"), 1);
        c.path(*t, pid);
        EXPECT_EQ(t->availableCount(), c.available);
        int held = 0;
        for (const auto &e : t->entries()) held += e.pid != 0;
        EXPECT_EQ(held, c.available == 1 && std::string(c.name) == "running" ? 1 : 0);
    }
}

// A restarted daemon's table: each running starter holds the free entry
// its mask equals; a second starter of the same mask, or one of a mask
// that is no entry's, holds nothing and its reservation comes back.
TEST_F(RealTable, ARestartedTableGivesEachEntryToOneStarter) {
    const pid_t first = child(), twin = child(), other = child(), fresh = child();
    {
        auto before = table();
        before->reserveCpu("s.1.0");
        before->setAffinity("s.1.0", first);
        ASSERT_EQ(allowedList(first), std::to_string(cpus[0]));
    }
    cpu_set_t same;
    CPU_ZERO(&same);
    CPU_SET(cpus[0], &same);
    ASSERT_EQ(sched_setaffinity(twin, sizeof same, &same), 0);
    // other keeps both CPUs.

    auto after = table();
    ASSERT_EQ(after->reserveCpu("s.1.0"), 1);
    after->recoverCpu("s.1.0", first);
    ASSERT_EQ(after->reserveCpu("s.2.0"), 0);
    after->recoverCpu("s.2.0", twin);
    ASSERT_EQ(after->reserveCpu("s.3.0"), 0);
    after->recoverCpu("s.3.0", other);
    EXPECT_EQ(maskText(after->maskOf(first)), std::to_string(cpus[0]));
    const cpu_set_t none = after->maskOf(twin);
    EXPECT_EQ(CPU_COUNT(&none), 0);
    EXPECT_EQ(after->availableCount(), 1);
    // A new step gets the entry no starter holds.
    ASSERT_EQ(after->reserveCpu("s.4.0"), 0);
    after->setAffinity("s.4.0", fresh);
    EXPECT_EQ(allowedList(fresh), std::to_string(cpus[1]));
    EXPECT_EQ(after->reserveCpu("s.5.0"), -1);
}
}  // namespace
