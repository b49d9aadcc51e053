// Tarv_configurator as a real process on a machine of its own (an IPC
// namespace): the refresh from files into the segment, the key from each
// source with collisions retried, the key line, -d and -u, the options'
// order and the exit statuses.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "configurator/RawBuffers.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ShmImage.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/config/ZqShmConfig.h"
#include "tests/configurator/LoaderSite.h"

namespace {
using loader::LoaderSite;
using loader::Result;

bool has(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

// Each test starts from freshly written files, runs the loader as a process through site_, and
// then looks at the System V objects from this process. Segments are judged by mode, sequence
// number and contents, the contents against an image this process encodes from the same files.
class Loader : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!site_.ready()) GTEST_SKIP() << site_.why();
        site_.writeConfiguration();
    }

    // The six buffers the files give, built in this process.
    ShmImage::Buffers fileBuffers() {
        auto *config = new ZqConfig;
        ConfigReport report;
        // ReadFrom::Files keeps this read off the segment; otherwise the expected image could come
        // from the very segment under test.
        EXPECT_EQ(config->read(site_.masterFile().c_str(), report, ZqConfig::ReadFrom::Files), 0);
        ShmImage::Buffers buffers;
        string error;
        EXPECT_TRUE(ShmImage::encode(*config, ShmImage::kImageCommand, buffers, error));
        // The object made with new is given up through deallocate(), not delete, and only after
        // encode() has used it.
        config->deallocate();
        return buffers;
    }

    ShmImage::Buffers segmentBuffers(int key) {
        ZqShmConfig reader(key, ZqShmConfig::kReader);
        ShmImage::Buffers buffers;
        uint64_t stamp = 0;
        string why;
        EXPECT_TRUE(reader.readImage(buffers, stamp, why)) << why.c_str();
        return buffers;
    }

    LoaderSite site_;
};

TEST_F(Loader, TheRefreshWritesTheImageOfTheFilesUnderTheFirstKey) {
    Result r = site_.run({});
    ASSERT_EQ(r.status, 0) << r.err;
    const int key = site_.firstKey();
    EXPECT_EQ(LoaderSite::modeOf(key), 0744);
    // With no IPC_CREAT, semget only looks the semaphore up and answers -1 when there is none, so
    // the check cannot create what it looks for.
    EXPECT_GE(semget(key, 1, 0), 0) << "the loaders' semaphore";
    EXPECT_EQ(segmentBuffers(key), fileBuffers());
    // No key line: the first key was taken.
    EXPECT_FALSE(has(site_.read("Tarv.cfg"), "TarvConfigShmKey"));

    // Nothing changed: the image is not written again; -c changes nothing.
    const unsigned written = LoaderSite::sequenceOf(key);
    ASSERT_EQ(site_.run({"-c"}).status, 0);
    EXPECT_EQ(LoaderSite::sequenceOf(key), written);
    // A changed file is.
    site_.write("Tarv_config", site_.read("Tarv_config") + "MAX_STARTERS = 7\n");
    ASSERT_EQ(site_.run({}).status, 0);
    // fileBuffers() reads the changed file again, so the comparison below is with the new contents
    // and not with those of the first run.
    EXPECT_GT(LoaderSite::sequenceOf(key), written);
    EXPECT_EQ(segmentBuffers(key), fileBuffers());
}

TEST_F(Loader, ARefusedConfigurationEndsWithEightAndLeavesTheImage) {
    ASSERT_EQ(site_.run({}).status, 0);
    const int key = site_.firstKey();
    const ShmImage::Buffers before = segmentBuffers(key);
    const unsigned written = LoaderSite::sequenceOf(key);
    site_.write("Tarv_config", "RESTARTS_PER_HOUR = 30\n");  // no ADMIN_FILE
    Result r = site_.run({});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(has(r.err, "ADMIN_FILE is not set")) << r.err;
    // Equal buffers alone would also pass if the loader had written the old image once more; the
    // unchanged sequence number rules that out.
    EXPECT_EQ(LoaderSite::sequenceOf(key), written);
    EXPECT_EQ(LoaderSite::modeOf(key), 0744);
    EXPECT_EQ(segmentBuffers(key), before);

    site_.write("Tarv.cfg", "TarvDB = tarvdb\n");  // a database that cannot be reached
    // An unreachable database answers 1, while the refused configuration above answers 8. Both
    // leave the earlier image in place.
    EXPECT_EQ(site_.run({}).status, 1);
    EXPECT_EQ(segmentBuffers(key), before);
}

TEST_F(Loader, AKeyTakenByAnotherApplicationMovesToTheNextAndIsRecorded) {
    const int first = site_.firstKey(), second = site_.generatedKey(2);
    // IPC_EXCL makes the call fail if the key is already in use, so the segment in the loader's
    // way is certainly the one made here.
    int foreign = shmget(first, 64, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(foreign, 0);
    Result r = site_.run({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(LoaderSite::modeOf(second), 0744);
    EXPECT_EQ(LoaderSite::modeOf(first), 0600) << "the other application's segment is left";
    const std::string master = site_.read("Tarv.cfg");
    // The whole file is compared, so the key line must follow the existing line, appear once and
    // leave the rest untouched.
    EXPECT_EQ(master, "TarvConfig = Tarv_config\nTarvConfigShmKey = " + std::to_string(second) +
                          "\n");
    // The programs of the machine find the image under the recorded key.
    auto *config = new ZqConfig;
    ConfigReport report;
    ASSERT_EQ(config->read(site_.masterFile().c_str(), report), 0);
    EXPECT_EQ(config->firstShmKey(), second);
    config->deallocate();
    // The next refresh takes the recorded key and writes no second line.
    ASSERT_EQ(site_.run({}).status, 0);
    // A second key line, or a move to a third key, would change the file.
    EXPECT_EQ(site_.read("Tarv.cfg"), master);
}

TEST_F(Loader, WhenEveryKeyIsTakenTheRefreshGivesUp) {
    // Attempts 1 to 254 must all be occupied, since one free key would let the refresh succeed.
    // IPC_EXCL is left out here, so two attempts that generate the same key do not fail the
    // set-up.
    for (int attempt = 1; attempt <= 254; ++attempt)
        ASSERT_GE(shmget(site_.generatedKey(attempt), 64, IPC_CREAT | 0600), 0) << attempt;
    Result r = site_.run({});
    EXPECT_EQ(r.status, 8);
    EXPECT_TRUE(has(r.err, "Reach the max retry count of generate shm key!\n")) << r.err;
    EXPECT_TRUE(has(r.err, "virtual int ZqConfigToShm::read(): Reach the max retry count of "
                           "generate shm key!"))
        << r.err;
    // A key is recorded only for a segment that was made; giving up must leave the master file as
    // it was.
    EXPECT_FALSE(has(site_.read("Tarv.cfg"), "TarvConfigShmKey"));
}

// The variable is 9999 in each case, so the key used shows which source won. A configured 4660
// beats it, a configured 0 hands over to it, and with no key line at all it is ignored and the
// first generated key is used.
TEST_F(Loader, TheKeyComesFromTheConfigurationTheEnvironmentOrTheMasterFile) {
    struct Case {
        const char *name;
        std::string master;
        const char *env;  // TARV_SHM_KEY, or null
        int expected;     // 0: the first generated key
    } cases[] = {
        {"configured", "TarvConfig = Tarv_config\nTarvConfigShmKey = 4660\n", "9999", 4660},
        {"configured as 0", "TarvConfig = Tarv_config\nTarvConfigShmKey = 0\n", "9999", 9999},
        {"not configured", "TarvConfig = Tarv_config\n", "9999", 0},
    };
    for (const Case &c : cases) {
        site_.write("Tarv.cfg", c.master);
        // An expected 0 is resolved to the generated key here, because that key is known only from
        // the site at run time.
        const int expected = c.expected ? c.expected : site_.firstKey();
        loader::RunOptions options;
        if (c.env) options.env.emplace_back("TARV_SHM_KEY", c.env);
        Result r = site_.run({}, options);
        ASSERT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(LoaderSite::modeOf(expected), 0744) << c.name;
        // Clears the way for the next case. This run does not get TARV_SHM_KEY, yet it must remove
        // the segment under 9999 as well: deletion does not depend on the key the loader would
        // choose.
        ASSERT_EQ(site_.run({"-d"}).status, 0) << c.name;
        EXPECT_EQ(LoaderSite::segmentOf(expected), -1) << c.name;
    }
}

TEST_F(Loader, DeletionRemovesEveryConfigurationSegmentAndCountsThem) {
    ASSERT_EQ(site_.run({}).status, 0);
    site_.write("Tarv.cfg", "TarvConfig = Tarv_config\nTarvConfigShmKey = 4661\n");
    // Run with another key, the loader leaves the first segment standing, so two configuration
    // segments exist for -d to find.
    ASSERT_EQ(site_.run({}).status, 0);
    // The second one without its semaphore.
    ASSERT_EQ(semctl(semget(4661, 1, 0), 0, IPC_RMID), 0);
    const int foreign = shmget(4662, 64, IPC_CREAT | 0600);
    ASSERT_GE(foreign, 0);
    Result r = site_.run({"-d"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "zqctl: 2 Tarvex configuration semaphores and 2 Tarvex shared memory "
                           "segments have been removed from "))
        << r.err;
    EXPECT_EQ(LoaderSite::segmentOf(site_.firstKey()), -1);
    EXPECT_EQ(LoaderSite::segmentOf(4661), -1);
    EXPECT_EQ(semget(site_.firstKey(), 1, 0), -1);
    // The same id as before shows that the segment was kept, not removed and made anew.
    EXPECT_EQ(LoaderSite::segmentOf(4662), foreign) << "not a configuration segment";
}

// Which action the options choose, and what each prints and answers.
TEST_F(Loader, TheOptionsChooseTheActionAndTheExitStatus) {
    // Where both -d and -u are given, the later one decides. No master runs in these cases, so -u
    // stop has nothing to signal and deletes the segment; TheKeywordSignalsTheLocalMaster covers
    // the case with one running.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;  // in the output (standard output, then error)
        bool segmentAfter;
    } cases[] = {
        {"-d, then -u stop: the update", {"-d", "-u", "stop"}, 0, "Deleting shared memory\n",
         false},
        {"-u stop, then -d: the deletion", {"-u", "stop", "-d"}, 0,
         "Tarvex shared memory segments have been removed", false},
        {"-u with another word: no signal, the segments go", {"-u", "later"}, 0,
         "Deleting shared memory\n", false},
        {"-u without its word", {"-u"}, 2,
         "Usage: Tarv_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\nThis binary should "
         "only ever be invoked from a Tarvex process. \n",
         true},
        {"an unknown option", {"-x", "y"}, 2, "Tarv_configurator -x y \nUsage: ", true},
        {"-v", {"-v"}, 0, "Tarv_configurator 1.0.0", true},
    };
    for (const Case &c : cases) {
        // Earlier cases may have deleted the segment. Making it again each time means that its
        // absence afterwards is the work of the case at hand.
        ASSERT_EQ(site_.run({}).status, 0) << c.name;
        std::string script = "\"$LOADER\"";
        // The words are joined without quoting, so an argument in the table must not hold blanks
        // or shell characters.
        for (const std::string &a : c.args) script += " " + a;
        Result r = site_.runIsolated(script);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        const std::string all = r.out + r.err;
        EXPECT_TRUE(has(all, c.says)) << c.name << ": " << all;
        EXPECT_EQ(LoaderSite::segmentOf(site_.firstKey()) >= 0, c.segmentAfter) << c.name;
    }
}

// The keywords reach a running master as its signals.
TEST_F(Loader, TheKeywordSignalsTheLocalMaster) {
    // The last field is the signal number. A shell reports a child ended by a signal as 128 plus
    // that number, so stop gives master=143, recycle 130 and reconfig 129.
    struct Case {
        const char *keyword;
        const char *says;
        int signal;
    } cases[] = {
        {"stop", "Sending SIGTERM(shutdown) to Tarv_master(", 15},
        {"recycle", "Sending SIGINT(recycle) to Tarv_master(", 2},
        {"reconfig", "Sending SIGHUP(reconfig) to Tarv_master(", 1},
    };
    // One refresh serves the three keywords, because signalling leaves the segment alone; the loop
    // checks that after each.
    ASSERT_EQ(site_.run({}).status, 0);
    for (const Case &c : cases) {
        // A stand-in master, found by its name as ps shows it.
        const std::string script = std::string(
                                       "(exec -a \"$MASTER_NAME\" sleep 30) & master=$!\n"
                                       "until ps -ef | grep -v grep | grep -q \"$MASTER_NAME\"; do "
                                       "sleep 0.05; done\n"
                                       "\"$LOADER\" -u ") +
                                   c.keyword +
                                   "\nrc=$?\nwait $master; echo \"master=$? loader=$rc\"\n";
        // The name goes in through the environment, so the script's own text, which a process
        // listing may show, does not contain it. The script waits until ps shows the renamed sleep
        // before it starts the loader, which would otherwise find no master.
        Result r = site_.runIsolated(script, {{"MASTER_NAME", "Tarv_master"}});
        EXPECT_TRUE(has(r.out, c.says)) << c.keyword << ": " << r.out << r.err;
        EXPECT_TRUE(has(r.out, "master=" + std::to_string(128 + c.signal) + " loader=0"))
            << c.keyword << ": " << r.out;
        EXPECT_GE(LoaderSite::segmentOf(site_.firstKey()), 0) << "signalled, not deleted";
    }
}
// -r: the parent reads a record with the count 8, then one with the eight
// buffers; the segment is written as without -r, and left alone when it is
// up to date.
TEST_F(Loader, TheRawConfigurationGoesToTheParent) {
    for (int pass = 0; pass < 2; ++pass) {
        // On the first pass no segment exists yet, and the value for that must lie below the
        // number of the first write. On the second pass nothing has changed, so the number must
        // stay.
        const unsigned before = LoaderSite::sequenceOf(site_.firstKey());
        Result r = site_.run({"-r"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The site keeps the loader's standard output in .out; reading that file takes the place
        // of the parent's end of a pipe.
        int fd = open((site_.dir() + "/.out").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ShmImage::Buffers raw;
        string why;
        ASSERT_TRUE(RawBuffers::receiveFromChild(fd, raw, why)) << why.c_str();
        close(fd);
        // An assertion, because taking the first six buffers below would run past the end of a
        // shorter list.
        ASSERT_EQ(raw.size(), 8u);
        // The first six raw buffers are the image itself; the remaining two are checked through
        // RawBuffers::read.
        EXPECT_EQ(ShmImage::Buffers(raw.begin(), raw.begin() + 6), fileBuffers());
        auto *config = new ZqConfig;
        ConfigStringContainer plain, expandable;
        ASSERT_TRUE(RawBuffers::read(*config, raw, plain, expandable, why)) << why.c_str();
        EXPECT_EQ(config->cluster()->intValue(Kw::RESTARTS_PER_HOUR), 30);
        config->deallocate();
        EXPECT_EQ(expandable.keywords, std::vector<string>{"ADMIN_FILE"});
        // The text arrives with $(CONFIG_DIR) still in it: the loader sends the value as written
        // in the file, not expanded for its own machine.
        EXPECT_EQ(expandable.texts, std::vector<string>{"$(CONFIG_DIR)/Tarv_admin"});
        EXPECT_EQ(plain.keywords.size(), 2u);
        if (pass == 0)
            EXPECT_GT(LoaderSite::sequenceOf(site_.firstKey()), before) << "written";
        else
            EXPECT_EQ(LoaderSite::sequenceOf(site_.firstKey()), before) << "up to date";
    }
}
}  // namespace

// A segment just made under the key of the machine's master file
// (/etc/Tarv.cfg, here an overlay of the loader's own) leaves no other
// configuration segment of the machine; other segments stay.
TEST_F(Loader, ANewSegmentRemovesTheStaleConfigurationSegments) {
    // This first run uses the site's own master file and makes the segment under 4661 that is
    // stale once /etc/Tarv.cfg names 4662.
    site_.writeConfiguration("TarvConfig = Tarv_config\nTarvConfigShmKey = 4661\n");
    ASSERT_EQ(site_.run({}).status, 0);
    ASSERT_GE(LoaderSite::segmentOf(4661), 0);
    const int other = shmget(4663, 4096, IPC_CREAT | 0600);
    ASSERT_GE(other, 0);

    ASSERT_EQ(mkdir((site_.dir() + "/etc").c_str(), 0755), 0);
    // The path of Tarv_config is absolute because this master file is read from /etc and no longer
    // lies beside the other files.
    site_.write("etc/Tarv.cfg", "TarvConfig = " + site_.dir() + "/Tarv_config\nTarvConfigShmKey = 4662\n");
    loader::RunOptions options;
    // unshare gives the run a mount namespace of its own, so the overlay on /etc is not seen by
    // this process and goes away with the run.
    options.program = "/usr/bin/unshare";
    // Without the site's configuration in the environment the loader falls back to /etc/Tarv.cfg,
    // the only master file for which this test expects stale segments to be removed.
    options.withConfig = false;
    options.env = {{"LOADER", TARV_CONFIGURATOR}, {"SITE", site_.dir()}};
    // The overlay's workdir must be on the same file system as its upperdir, so both are made in
    // the site's directory. The && chain starts the loader only if the mount succeeded.
    Result r = site_.run({"--mount", "/bin/bash", "-c",
                          "mkdir -p \"$SITE/etc.work\" && mount -t overlay overlay -o "
                          "lowerdir=/etc,upperdir=\"$SITE/etc\",workdir=\"$SITE/etc.work\" /etc && "
                          "\"$LOADER\""},
                         options);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_GE(LoaderSite::segmentOf(4662), 0);
    EXPECT_EQ(LoaderSite::segmentOf(4661), -1) << "the stale segment is removed";
    // Size 0 and no flags look up an existing segment without creating one, so a removed segment
    // would give -1 instead of the old id.
    EXPECT_EQ(shmget(4663, 0, 0), other) << "a segment of another kind stays";
    shmctl(other, IPC_RMID, nullptr);
}
