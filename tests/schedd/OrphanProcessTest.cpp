// The real daemon loses the parent that started it: its next context tick
// finds it orphaned and it shuts down in order, as at SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include "testing/SubmitStandinSite.h"

namespace {
constexpr long kWaitMs = 20000;

TEST(OrphanProcess, ADaemonWhoseParentGoesShutsDownAtItsNextContextTick) {
    standin::SubmitSite site("schedd-orphan");
    ASSERT_TRUE(site.ready());
    site.configure("SCHEDD_INTERVAL = 1\n");
    const std::string pidFile = site.dir() + "/schedd.pid";
    // A parent that starts the daemon and waits for it, as the master does.
    standin::SiteProgram parent(
        "/bin/sh",
        {"sh", "-c", string(("\"$0\" -f & echo $! > '" + pidFile + "'; wait").c_str()), TARV_SCHEDD},
        site.daemonEnv());
    ASSERT_TRUE(parent.started());
    ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));
    pid_t daemon = 0;
    std::ifstream(pidFile) >> daemon;
    ASSERT_GT(daemon, 0);
    // While the parent lives, ticks change nothing.
    ASSERT_TRUE(standin::waitForLines(site.log(), "init_wakeup_timers: Set SCHEDD_INTERVAL to 1."));
    usleep(2500000);
    EXPECT_EQ(standin::countLines(site.log(), "has been orphaned"), 0);

    // The parent alone (the daemon shares its process group).
    ASSERT_EQ(kill(parent.pid(), SIGKILL), 0);
    ASSERT_EQ(parent.exitCode(kWaitMs), 128 + SIGKILL);
    EXPECT_TRUE(standin::waitForLines(site.log(), "has been orphaned! schedd will shutdown."));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Shutdown completed. Exiting now."));
    // Gone, or a zombie its new parent has not reaped yet.
    auto ended = [daemon] {
        if (kill(daemon, 0) != 0) return errno == ESRCH;
        std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
        std::string pid, name, state;
        stat >> pid >> name >> state;
        return state == "Z";
    };
    bool gone = false;
    for (long waited = 0; waited < kWaitMs && !(gone = ended()); waited += 10) usleep(10000);
    EXPECT_TRUE(gone);
    EXPECT_EQ(standin::countLines(site.log(), "has been orphaned"), 1);
}
}  // namespace
