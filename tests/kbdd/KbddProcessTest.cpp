// The keyboard idle daemon as a real process against a real X server
// (Xvfb on ":0" in a mount and network namespace of its own, so that the
// display is private to the test) and the real execution daemon: the idle
// time grows without input, XTEST input gives one XEvent per period and
// moves the execution daemon's idle clock, and an X server that goes away
// ends the daemon, whose successor uses the next server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/StartdSite.h"

namespace {
using standin::countLines;
using standin::SiteProgram;
using standin::waitForLines;

constexpr long kWaitMs = 20000;
constexpr const char *kNotice = "X_EVENT_NOTIFICATION: Completed.";

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KbddRun : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.write("utmp", "");  // nobody logged in on a terminal
        configure("2");
        ASSERT_EQ(mkdir("/tmp/.X11-unix", 01777) == 0 || errno == EEXIST, true);
        // The namespace holder: its mounts and network are the X server's
        // and the keyboard daemon's; the X sockets directory is private.
        holder = std::make_unique<SiteProgram>(
            "/usr/bin/unshare",
            std::vector<string>{"unshare", "--mount", "--net", "--propagation", "private",
                                "/bin/sh", "-c",
                                "mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec sleep "
                                "100000"});
        ASSERT_TRUE(holder->started());
        // The holder is ready once its mount is there.
        for (int i = 0; i < 2000 && !mounted(); ++i) usleep(10000);
        ASSERT_TRUE(mounted());
    }

    void configure(const std::string &pollsPerUpdate) {
        site.configure("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = " + pollsPerUpdate +
                       "\nKBDD_LOG = " + kbddLog() + "\nKBDD_DEBUG = D_GENERAL\nUTMP_FILE = " +
                       site.dir() + "/utmp\n");
    }
    bool mounted() const {
        const std::string mounts =
            readFile("/proc/" + std::to_string(holder->pid()) + "/mountinfo");
        return mounts.find(" /tmp/.X11-unix ") != std::string::npos;
    }
    std::string kbddLog() const { return site.dir() + "/KbddLog"; }

    // argv run inside the holder's namespaces.
    std::unique_ptr<SiteProgram> inside(const std::vector<string> &argv,
                                        const std::vector<string> &env = {}) {
        std::vector<string> all{"nsenter", "--target", std::to_string(holder->pid()).c_str(),
                                "--mount", "--net"};
        all.insert(all.end(), argv.begin(), argv.end());
        return std::make_unique<SiteProgram>("/usr/bin/nsenter", all, env);
    }
    int runInside(const std::vector<string> &argv) {
        auto p = inside(argv);
        return p->exitCode(kWaitMs);
    }
    void startX() {
        xserver = inside({"Xvfb", ":0", "-nolock", "-nolisten", "tcp", "-screen", "0",
                          "320x240x8"});
        ASSERT_EQ(runInside({X_INPUT, "ready"}), 0);
    }
    void startKbdd() {
        kbdd = inside({TARV_KBDD, "-f", "-c", site.comm().c_str()}, site.daemonEnv());
        ASSERT_TRUE(kbdd->started());
    }
    void startStartd() {
        startd = site.start(TARV_STARTD);
        ASSERT_TRUE(waitForLines(site.log(), "Listening on stream port")) << readFile(site.log());
    }
    void TearDown() override {
        for (auto *p : {&kbdd, &xserver, &startd, &holder})
            if (*p) (*p)->killHard(kWaitMs);
    }

    standin::StartdSite site{"kbdd-site"};
    std::unique_ptr<SiteProgram> holder, xserver, kbdd, startd;
};

TEST_F(KbddRun, InputGivesOneNoticePerPeriodAndMovesTheExecutionDaemonsIdleClock) {
    startStartd();
    startX();
    startKbdd();
    ASSERT_TRUE(waitForLines(kbddLog(), "Connection completed on ':0'")) << readFile(kbddLog());
    // Without input the idle time grows and nothing is sent.
    ASSERT_TRUE(waitForLines(kbddLog(), "screen saver idle time = 3 seconds"))
        << readFile(kbddLog());
    const int before = countLines(site.log(), kNotice);
    EXPECT_EQ(before, countLines(kbddLog(), "Not idle"));
    // The execution daemon's idle clock has heard of no event yet.
    EXPECT_EQ(countLines(site.log(), "User Idle Time is 0 seconds"), 0);

    ASSERT_EQ(runInside({X_INPUT, "key", "30"}), 0);
    ASSERT_TRUE(waitForLines(site.log(), kNotice, before + 1)) << readFile(site.log());
    ASSERT_TRUE(waitForLines(site.log(), "User Idle Time is 0 seconds")) << readFile(site.log());
    // Idle again: the burst was told once (twice when a poll fell inside
    // it), each active poll with one notice.
    const int idleAgain = countLines(kbddLog(), "screen saver idle time = 2 seconds") + 1;
    ASSERT_TRUE(waitForLines(kbddLog(), "screen saver idle time = 2 seconds", idleAgain));
    const int notices = countLines(site.log(), kNotice) - before;
    EXPECT_GE(notices, 1);
    EXPECT_LE(notices, 2);
    EXPECT_EQ(countLines(kbddLog(), "Not idle"), before + notices);
}

TEST_F(KbddRun, AnXServerThatGoesAwayEndsTheDaemonAndTheNextOneIsUsed) {
    configure("1");  // a display that fails is tried again at every poll
    startKbdd();
    ASSERT_TRUE(waitForLines(kbddLog(), "Connection failed on ':0'", 2)) << readFile(kbddLog());
    EXPECT_EQ(kbdd->exitCode(0), -1);
    startX();
    ASSERT_TRUE(waitForLines(kbddLog(), "Connection completed on ':0'")) << readFile(kbddLog());
    ASSERT_TRUE(waitForLines(kbddLog(), "screen saver idle time ="));

    ASSERT_TRUE(xserver->killHard(kWaitMs));
    EXPECT_NE(kbdd->exitCode(kWaitMs), -1);
    EXPECT_EQ(countLines(kbddLog(), "Got X I/O Error"), 1) << readFile(kbddLog());

    // As the master would: a new daemon for the new server.
    startX();
    startKbdd();
    ASSERT_TRUE(waitForLines(kbddLog(), "Connection completed on ':0'", 2)) << readFile(kbddLog());
    ASSERT_EQ(runInside({X_INPUT, "key", "1"}), 0);
    EXPECT_TRUE(waitForLines(kbddLog(), "Not idle")) << readFile(kbddLog());
    ASSERT_EQ(kbdd->signal(SIGTERM), 0);
    EXPECT_EQ(kbdd->exitCode(kWaitMs), 0);
    EXPECT_EQ(countLines(kbddLog(), "Received SIGTERM. Exiting Keybdd."), 1);
}
}  // namespace
