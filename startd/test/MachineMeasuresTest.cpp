// The machine's measurements from fixture trees standing in for /proc and
// the terminals, and from the live machine: what each file shape gives,
// the daemon's rounding and carrying rules, and the marks that choose a
// report's fields.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "runtime/model/ZqMachineGroupInstance.h"
#include "runtime/net/PeerIdentity.h"
#include "runtime/stream/ZqStream.h"
#include "startd/MachineActivity.h"
#include "startd/MemorySamples.h"
#include "startd/StartdMachine.h"
#include "startd/commands/XEventCommand.h"

// Last: it names macros the configuration's keywords also name.
#include <fcntl.h>
#include <utmp.h>

namespace {
namespace fs = std::filesystem;

// Gives each test a directory of its own and a clock it moves by hand. Tests write files in the
// shape of /proc or the terminals there, pass the directory and the clock to the measuring
// classes, and check the figures that come out. Rewriting a file or moving the clock between two
// reads is how they play through the passing of time.
class FixtureTree : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(root); }
    // The root's name is the same for every test of the process, so it has to be emptied here or
    // the next test would find old files.
    void TearDown() override { fs::remove_all(root); }
    // Makes the parent directories first and replaces any earlier content, so a test can write the
    // same name again to change a measurement.
    void write(const std::string &name, const std::string &text) {
        fs::create_directories((root / name).parent_path());
        std::ofstream(root / name) << text;
    }
    // The empty name is handled apart because joining an empty part to a path would add a slash at
    // its end.
    string path(const std::string &name = "") const {
        return string((name.empty() ? root : root / name).string().c_str());
    }
    // A clock the test moves.
    timeval now{1000000, 0};
    // The function reads the member when it is called, so samples built earlier see each later
    // change of the time. It keeps a pointer to the fixture and must not be used after it.
    MemorySamples::Clock clock() {
        return [this] { return now; };
    }

    // The process id keeps test programs running at the same time out of each other's files.
    const fs::path root = fs::temp_directory_path() / ("measures-" + std::to_string(getpid()));
};

// The figures are picked for rounding: 1536 kB is exactly one and a half megabytes, and the total
// lies 52 kB short of 15936 MB.
const std::string kMeminfo =
    "MemTotal:       16318412 kB\nMemFree:         1536 kB\nMemAvailable:  9000000 kB\n"
    "SwapTotal:       2097148 kB\nSwapFree:        2000000 kB\nHugePages_Total:       8\n"
    "HugePages_Free:        3\nHugepagesize:       2048 kB\n";
// Lists the swap counters among others, so they have to be found by name.
const std::string kVmstat = "nr_free_pages 12\npswpin 100\npswpout 40\npgfault 7\n";

// A sample is taken whole or not at all: when one needed figure is missing, the read answers -1
// and all the derived figures stay 0.
TEST_F(FixtureTree, EachFileShapeGivesASampleOrNone) {
    struct Case {
        const char *name;
        std::string meminfo, stat, vmstat;
        bool sampled;
        int64_t total, freeKb, swapFree;
        uint32_t in, out;
    };
    // The number has more digits than 64 bits can hold. It has to fail the sample, not wrap round
    // to some other size.
    const std::string huge = "MemTotal: 99999999999999999999999 kB\n";
    // A swap line in stat comes first, and vmstat is used only when stat has none. A swap line
    // that is there but too short fails the sample, even though vmstat would have both counters.
    const Case cases[] = {
        {"stat swap line", kMeminfo, "cpu 1 2 3\nswap 5 6\n", "", true, 16318412, 1536, 2000000,
         5, 6},
        {"vmstat counters", kMeminfo, "cpu 1 2 3\nintr 4\n", kVmstat, true, 16318412, 1536,
         2000000, 100, 40},
        {"unexpected fields", "Junk: 1\n" + kMeminfo + "MemTotally: x\n", "swap 1 2\n", "",
         true, 16318412, 1536, 2000000, 1, 2},
        {"empty meminfo", "", "swap 1 2\n", "", false, 0, 0, 0, 0, 0},
        {"cut meminfo", "MemTotal: 1000 kB\nMemFree:", "swap 1 2\n", "", false, 0, 0, 0, 0, 0},
        {"huge number", huge, "swap 1 2\n", "", false, 0, 0, 0, 0, 0},
        {"short swap line", kMeminfo, "swap 1\n", kVmstat, false, 0, 0, 0, 0, 0},
        {"no swap counters", kMeminfo, "cpu 1\n", "pswpin 3\n", false, 0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        // Removes the previous row's files, above all a vmstat that this row does not write
        // itself.
        fs::remove_all(root);
        write("meminfo", c.meminfo);
        write("stat", c.stat);
        if (!c.vmstat.empty()) write("vmstat", c.vmstat);
        MemorySamples samples(path(), clock());
        EXPECT_EQ(samples.read_proc_fs(), c.sampled ? 0 : -1) << c.name;
        EXPECT_EQ(samples.calc_total_regular_real_mem(), c.total) << c.name;
        EXPECT_EQ(samples.calc_free_real_mem(), c.freeKb) << c.name;
        EXPECT_EQ(samples.calc_free_virt_mem(), c.swapFree) << c.name;
        // The raw counters are looked at only after a good read, since a failed one leaves no
        // newest sample to speak of.
        if (!c.sampled) continue;
        EXPECT_EQ(samples.newest().pagesSwappedIn, c.in) << c.name;
        EXPECT_EQ(samples.newest().pagesSwappedOut, c.out) << c.name;
    }
    fs::remove_all(root);
    // A directory that does not exist answers like files that cannot be read.
    MemorySamples missing(path(), clock());
    EXPECT_EQ(missing.read_proc_fs(), -1);
}

// Checks the units of the derived figures, which differ: pages are counted, the page size is in
// bytes and the totals are in megabytes.
TEST_F(FixtureTree, LargePagesAndConfiguredMemoryAreDerivedFromTheSample) {
    write("meminfo", kMeminfo);
    write("stat", "swap 0 0\n");
    MemorySamples samples(path(), clock());
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_EQ(samples.calc_large_page_count(), 8);
    EXPECT_EQ(samples.calc_large_page_free(), 3);
    // meminfo gives 2048 kB, and the result is in bytes.
    EXPECT_EQ(samples.calc_large_page_size(), 2048 * 1024);
    // 8 pages of 2048 kB are 16384 kB, or 16 MB.
    EXPECT_EQ(samples.calc_total_large_page_real_mem(), 16);
    EXPECT_EQ(samples.calc_total_config_real_mem(), 15936);  // 16318412 KB, half up
}

// The paging rates: 0 on each direction's first call; a sample asked for
// within half a second leaves both samples, so the rates repeat; a long
// gap divides whole seconds; a clock gone back gives all bits set.
TEST_F(FixtureTree, PagingRatesFollowTheSamplesClock) {
    // Only the swap counters change in this test, so the memory file is written once.
    write("meminfo", kMeminfo);
    auto counters = [this](int in, int out) {
        write("stat", "swap " + std::to_string(in) + " " + std::to_string(out) + "\n");
    };
    counters(1000, 500);
    MemorySamples samples(path(), clock());
    ASSERT_EQ(samples.read_proc_fs(), 0);
    // One sample has nothing to be compared with, so both directions start at 0.
    EXPECT_EQ(samples.calc_pages_paged_in(), 0u);
    EXPECT_EQ(samples.calc_pages_paged_out(), 0u);

    // Moves the clock by 2.5 seconds, with 500 pages more in and 100 more out. That gives 500 /
    // 2.5 = 200 and 100 / 2.5 = 40 pages a second.
    now.tv_sec += 2;
    now.tv_usec = 500000;
    counters(1500, 600);
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_EQ(samples.calc_pages_paged_in(), 200u);  // 500 pages in 2.5 s
    EXPECT_EQ(samples.calc_pages_paged_out(), 40u);

    // The read still answers 0, but the new counters of 9000 are not taken up. If they were, both
    // rates would jump.
    now.tv_usec += 400000;  // 0.4 s later: no new sample
    counters(9000, 9000);
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_EQ(samples.calc_pages_paged_in(), 200u);
    EXPECT_EQ(samples.calc_pages_paged_out(), 40u);

    // The last sample kept is the one with 1500 pages, 2000.4 seconds ago. The fraction is
    // dropped, and 7500 / 2000 in whole numbers gives 3.
    now.tv_sec += 2000;
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_EQ(samples.calc_pages_paged_in(), (9000u - 1500u) / 2000u);

    // The sample is taken although the clock went back. The rate then shows the marker value, not
    // a quotient with a negative time.
    now.tv_sec -= 10;
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_EQ(samples.calc_pages_paged_out(), UINT32_MAX);
}

// Covers the step from kilobytes to the machine's megabytes and what the machine keeps when a
// sample fails, first with no good sample before it and then with one.
TEST_F(FixtureTree, TheMachineRoundsMemoryAndKeepsTheLastGoodFigures) {
    struct Case {
        const char *meminfo;
        int64_t realMb, freeMb;
    };
    // Halves round up: 600 kB gives 1, 1535 kB gives 1 and 1536 kB gives 2. With nothing readable
    // at all, real memory is 16 and free memory 0.
    const Case cases[] = {
        {"MemTotal: 600 kB\nMemFree: 1535 kB\n", 1, 1},
        {"MemTotal: 2048 kB\nMemFree: 1536 kB\n", 2, 2},
        {"", 16, 0},  // nothing readable
    };
    for (const Case &c : cases) {
        write("meminfo", c.meminfo);
        write("stat", "swap 0 0\n");
        MemorySamples samples(path(), clock());
        StartdMachine machine("fixture-node");
        // The machine is given a pointer to the samples, so they are declared before it and
        // destroyed after it.
        machine.setMeasurementSources(&samples, path("utmp"), path("dev"));
        machine.reset();
        EXPECT_EQ(machine.get_real_memory(), c.realMb) << c.meminfo;
        EXPECT_EQ(machine.free_real_memory(), c.freeMb) << c.meminfo;
    }
    // A sample that fails later leaves the figures of the good one.
    write("meminfo", "MemTotal: 4096 kB\nMemFree: 3072 kB\n");
    MemorySamples samples(path(), clock());
    StartdMachine machine("fixture-node");
    machine.setMeasurementSources(&samples, path("utmp"), path("dev"));
    machine.reset();
    ASSERT_EQ(machine.free_real_memory(), 3);
    // The total is still readable here, but the free figure has no number, and that fails the
    // sample as a whole.
    write("meminfo", "MemTotal: 4096 kB\nMemFree:\n");
    // Without this step the next read would fall within half a second of the last one. It would
    // keep the old sample without opening the file, and the failure would never be met.
    now.tv_sec += 5;
    machine.memoryRealVirtual();
    EXPECT_EQ(machine.free_real_memory(), 3);
}

TEST(StartdMachineSetters, FreeMemoryInMegabytesAndTheLevelDelayAsAMean) {
    // The input is in kilobytes and the answer in megabytes. 511 rounds down to 0 and 512 up to 1,
    // and a negative amount counts as 0.
    const struct {
        int64_t kb, mb;
    } memory[] = {{0, 0}, {-5, 0}, {511, 0}, {512, 1}, {1535, 1}, {1536, 2}, {1048576, 1024}};
    for (const auto &m : memory) {
        StartdMachine machine("n");
        machine.set_free_real_memory(m.kb);
        EXPECT_EQ(machine.free_real_memory(), m.mb) << m.kb;
    }
    // The first update is taken as it is and the next one is averaged with it: 4 and 2 give 3. A
    // negative mean is stored as 0, so 4 and -8 give 0 and not -2. The field is marked only when
    // the stored value moves, which a second 6 does not do.
    const struct {
        std::vector<double> updates;
        double stored;
        bool marked;  // by the last update
    } delays[] = {{{4, 2}, 3, true}, {{-5}, 0, false}, {{4, -8}, 0, true}, {{6, 6}, 6, false}};
    for (const auto &d : delays) {
        StartdMachine machine("n");
        for (double u : d.updates) {
            // Reset before every update, so the mark checked below can only come from the last
            // one.
            machine.resetChangebits();
            machine.set_hierarchical_level_delay(u);
        }
        EXPECT_DOUBLE_EQ(machine.hierarchical_level_delay(), d.stored);
        EXPECT_EQ(machine.changedFields().test(ZQ_MachineHierarchicalLevelDelay), d.marked);
    }
}

// Only the first figure is returned, but all three must be readable. Otherwise the answer is -1,
// which no real load average can be.
TEST_F(FixtureTree, LoadAverageNeedsAllThreeFigures) {
    const struct {
        const char *text;
        float expected;
    } cases[] = {{"0.52 0.40 0.30 1/200 42\n", 0.52f}, {"0.5 0.4\n", -1}, {"", -1}, {"x y z", -1}};
    for (const auto &c : cases) {
        write("loadavg", c.text);
        EXPECT_FLOAT_EQ(MachineActivity::calc_load_avg(path()), c.expected) << c.text;
    }
    // A missing file gives the same answer as an unreadable one.
    fs::remove(root / "loadavg");
    EXPECT_FLOAT_EQ(MachineActivity::calc_load_avg(path()), -1);
}

// Reads the real /proc, where the values differ from one machine to the next. Only relations that
// hold everywhere are checked, such as free memory not exceeding the total.
TEST(LiveMachine, MeasurementsAreInSaneRanges) {
    MemorySamples samples(string("/proc"));
    ASSERT_EQ(samples.read_proc_fs(), 0);
    EXPECT_GT(samples.calc_total_regular_real_mem(), 0);
    EXPECT_LE(samples.calc_free_real_mem(), samples.calc_total_regular_real_mem());
    EXPECT_LE(samples.calc_free_virt_mem(), samples.calc_total_virt_mem());
    EXPECT_GE(MachineActivity::calc_load_avg(string("/proc")), 0.0f);
    // -512 is the answer for a directory that cannot be measured, so a real one has to lie above
    // it.
    EXPECT_GT(MachineActivity::calcDisk("/tmp"), -512);
    EXPECT_EQ(MachineActivity::calcDisk("/no/such/dir"), -512);
}

TEST(StartdMachineState, TheStateWordFollowsTheStartersInUse) {
    // A limit of 0 gives "None" whatever is in use. Otherwise nothing or less in use is "Idle",
    // anything below the limit "Running", and the limit or more "Busy".
    const struct {
        int max, inUse;
        const char *state;
    } cases[] = {{0, 0, "None"}, {0, 3, "None"}, {2, 0, "Idle"}, {2, -1, "Idle"},
                 {2, 1, "Running"}, {2, 2, "Busy"}, {2, 3, "Busy"}};
    for (const auto &c : cases) {
        StartdMachine machine("n");
        auto policy = std::make_unique<ZqRunpolicy>();
        policy->maxStarters = c.max;
        policy->startersInUse = c.inUse;
        // The policy is moved into the machine, so the local pointer is empty from here on.
        machine.setCurrentRunpolicy(std::move(policy));
        string state;
        machine.getStateInfo(state);
        EXPECT_STREQ(state.c_str(), c.state) << c.max << " " << c.inUse;
    }
}

// The terminals: utmp records of user processes name the terminals whose
// access times count; the least idle one, the last X event and the last
// idle time carried on the clock bound the machine's idle time.
class Terminals : public FixtureTree {
  protected:
    // Hides the base class's SetUp, so it has to call it for the root directory.
    void SetUp() override {
        FixtureTree::SetUp();
        fs::create_directories(root / "dev" / "pts");
    }
    // The file is written first and its times are set afterwards, since writing it would move them
    // again. The assertion leaves only this helper, not the test that called it.
    void terminal(const char *name, int accessed) {
        write(std::string("dev/") + name, "");
        const timespec times[2] = {{accessed, 0}, {accessed, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root / "dev" / name).c_str(), times, 0), 0);
    }
    // Writes the records in the system's own binary layout and replaces the whole file. An empty
    // list leaves an empty file, which is a different case from a missing one.
    void utmp(const std::vector<std::pair<short, const char *>> &records, bool cutLast = false) {
        std::ofstream out(root / "utmp", std::ios::binary);
        for (const auto &[type, line] : records) {
            // Zeroed first, so the fields not set here do not carry stray bytes into the file.
            struct utmp u {};
            u.ut_type = type;
            strncpy(u.ut_line, line, sizeof u.ut_line);
            out.write(reinterpret_cast<const char *>(&u), sizeof u);
        }
        // Seven bytes are far less than one record. The length is given because the text contains
        // zero bytes that would end it early.
        if (cutLast) out.write("\7\0\0\0pts", 7);
    }
};

TEST_F(Terminals, IdleTimeIsTheLeastOfTheTerminalsTheXClockAndTheCarriedTime) {
    constexpr int kNow = 2000000;
    // The idle times at kNow are 300, 50, 10 and 20 seconds. The two least idle terminals must
    // count only when a record or a device setting names them.
    terminal("pts/1", kNow - 300);
    terminal("pts/2", kNow - 50);
    terminal("tty9", kNow - 10);
    terminal("kbd", kNow - 20);
    struct Case {
        const char *name;
        std::vector<std::pair<short, const char *>> records;
        std::vector<std::string> devices;
        int lastX;
        int idle;
    };
    // Each row lets another source win. The dead process's terminal has the lowest time of all and
    // would give 10 if its record counted. With the missing terminal, only the X event of 600
    // seconds ago is left.
    const Case cases[] = {
        {"least user terminal", {{USER_PROCESS, "pts/1"}, {USER_PROCESS, "pts/2"}}, {}, 0, 50},
        {"dead process ignored", {{USER_PROCESS, "pts/1"}, {DEAD_PROCESS, "tty9"}}, {}, 0, 300},
        {"activity device", {{USER_PROCESS, "pts/1"}}, {"kbd", ""}, 0, 20},
        {"X event", {{USER_PROCESS, "pts/1"}}, {}, kNow - 5, 5},
        {"missing terminal", {{USER_PROCESS, "pts/77"}}, {}, kNow - 600, 600},
    };
    for (const Case &c : cases) {
        utmp(c.records);
        StartdMachine machine("n");
        // No memory samples are needed, since only the idle time is asked for.
        machine.setMeasurementSources(nullptr, path("utmp"), path("dev"));
        machine.setActivityDevices(c.devices.empty() ? string() : string(c.devices[0].c_str()),
                                   string());
        machine.xEventAt(c.lastX);
        // The carried time starts far above the others.
        machine.userIdleTimeAt(kNow - 100000);
        EXPECT_EQ(machine.userIdleTimeAt(kNow), c.idle) << c.name;
    }
}

TEST_F(Terminals, TheCarriedTimeNeverGrowsFasterThanTheClock) {
    constexpr int kNow = 2000000;
    terminal("pts/1", kNow - 5000);
    // The cut record at the end of the file must not disturb the complete one before it.
    utmp({{USER_PROCESS, "pts/1"}}, true);
    StartdMachine machine("n");
    machine.setMeasurementSources(nullptr, path("utmp"), path("dev"));
    machine.xEventAt(kNow - 100);
    EXPECT_EQ(machine.userIdleTimeAt(kNow), 100);
    // The X clock would say 100 + 60; the busy terminal leaving utmp
    // would say "none": the carried time says 100 + 30.
    utmp({});
    // A time of 0 takes the X clock out. With utmp empty as well, only the carried time is left to
    // bound the answer: 100 seconds plus the 30 that passed.
    machine.xEventAt(0);
    EXPECT_EQ(machine.userIdleTimeAt(kNow + 30), 130);
    // No utmp: the worst answer, and the carried time stays as it was.
    fs::remove(root / "utmp");
    EXPECT_EQ(machine.userIdleTimeAt(kNow + 40), INT_MAX);
    utmp({});
    // 130 seconds at 30 past and 20 more give 150, which shows that the failed call in between did
    // not store its answer.
    EXPECT_EQ(machine.userIdleTimeAt(kNow + 50), 150);
}

// A report carries the marks of its round: the standard report set and
// the fields changed since the last round, nothing else.
TEST(StartdMachineReport, OneChangedFieldGoesOutWithTheStandardSet) {
    // Follows two fields through three rounds: both change before the first, one before the second
    // and none before the third.
    StartdMachine machine("node1");
    machine.set_load_average(1.5);
    machine.set_keyboard_idle(40);
    // Taking the marks also ends the round, so the keyboard time set above no longer counts as
    // changed.
    machine.takeReportMarks();  // the first round
    machine.set_load_average(2.5);
    machine.set_fenced(1);  // not the daemon's to report
    const BitVector marks = machine.takeReportMarks();
    EXPECT_TRUE(marks.test(ZQ_MachineLoadAverage));
    auto out = NetRecordStream::overMemory();
    out->encode();
    // The report is written with the marks taken above, so a change made after them would wait for
    // the next round.
    ASSERT_TRUE(machine.routeStartdInfo(*out, marks));
    ASSERT_TRUE(out->endofrecord(1));

    auto in = NetRecordStream::overMemory(out->buffer());
    in->decode();
    ASSERT_TRUE(in->skiprecord());
    ZqMachineGroupInstance instance;
    ASSERT_TRUE(in->route(static_cast<Element *>(&instance)));
    ZqMachine known("node1");
    // The value differs from the daemon's 40, so the check below can tell a field that was not
    // sent from one that was.
    known.set_keyboard_idle(7);
    known.changedFields().clearAll();
    ASSERT_TRUE(in->route(static_cast<Element *>(&known)));
    EXPECT_DOUBLE_EQ(known.load_average(), 2.5);
    EXPECT_EQ(known.keyboard_idle(), 7);  // unchanged: not sent again
    EXPECT_EQ(known.fenced(), 0);
    // The next round is the standard set again.
    const BitVector next = machine.takeReportMarks();
    // Nothing changed since the second round, so the load average is left out. Free memory is
    // marked all the same, because it belongs to the standard set.
    EXPECT_FALSE(next.test(ZQ_MachineLoadAverage));
    EXPECT_TRUE(next.test(ZQ_MachineFreeRealMemory));
}

TEST_F(FixtureTree, TheCustomMetricIsTheCommandsExitCode) {
    // The scripts are real files that get run, so they also need the permission to execute set
    // below.
    write("seven", "#!/bin/sh\nexit 7\n");
    write("killed", "#!/bin/sh\nkill -9 $$\n");
    for (const char *f : {"seven", "killed"}) fs::permissions(root / f, fs::perms::owner_all);
    // A command that ends normally gives its exit code, with or without arguments. One that is
    // killed by a signal, does not exist or is blank gives 1, which cannot be told from a command
    // that exits with 1.
    const struct {
        string command;
        int metric;
    } cases[] = {{path("seven"), 7},
                 {path("seven") + " with arguments", 7},
                 {path("killed"), 1},
                 {path("absent"), 1},
                 {string("   "), 1}};
    for (const auto &c : cases)
        EXPECT_EQ(StartdMachine::forkCustomMetric(c.command), c.metric) << c.command.c_str();
}

// Only a local process of root or the administrator moves the idle clock.
TEST(XEvent, OnlyThePrivilegedLocalKeyboardDaemonIsHeard) {
    // A user id of 0 is not enough: it counts only when it comes from a local process, and the
    // same id from another machine or from no known source is refused.
    const struct {
        PeerIdentity::Source source;
        uid_t uid;
        int refused;
    } cases[] = {{PeerIdentity::Source::LocalProcess, 0, 0},
                 {PeerIdentity::Source::LocalProcess, 65534, 1},
                 {PeerIdentity::Source::Machine, 0, 1},
                 {PeerIdentity::Source::None, 0, 1}};
    auto stream = NetRecordStream::overMemory();
    for (const auto &c : cases) {
        PeerIdentity peer;
        peer.source = c.source;
        peer.uid = c.uid;
        // The command is given no identity of its own. It finds the peer through this scope, which
        // has to be open before the filter is asked.
        PeerIdentityScope scope(&peer);
        XEventCommand command(*stream, nullptr);
        EXPECT_EQ(command.commandFilter(), c.refused) << c.uid;
    }
}
}  // namespace
