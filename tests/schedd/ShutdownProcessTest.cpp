// The job-queue daemon's shutdown as a real process: the jobs stay in the
// job queue and no scheduler is told they were deleted; a report waiting
// out its retry delay towards a silent central manager goes with the
// shutdown instead of outliving it, and the managers still hear that the
// daemon shuts down.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/SubmitStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::SubmitSite;

constexpr long kWaitMs = 20000;
// The job flow, the lock and reference lines, and the general lines (the
// job-delete events).
constexpr const char *kDebugFlags = "0x120020";

standin::JobShape smallJob() {
    standin::JobShape shape;
    passwd *pw = getpwuid(geteuid());
    shape.owner = pw ? pw->pw_name : "root";
    shape.executableSizes = {1024};
    shape.jcfSize = 512;
    return shape;
}

std::unique_ptr<SiteProgram> startDaemon(const SubmitSite &site) {
    auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
    EXPECT_TRUE(standin::waitUntilAnswering(site, kWaitMs)) << "the daemon does not answer";
    return daemon;
}

// The first line of path holding text, -1 when none does.
int lineOf(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n)
        if (line.find(text) != std::string::npos) return n;
    return -1;
}

TEST(ShutdownProcess, SigtermLeavesTheJobsQueuedAndTellsNoSchedulerTheyWereDeleted) {
    SubmitSite site("shutdown-jobs");
    ASSERT_TRUE(site.ready());
    site.configure("", kDebugFlags);
    auto daemon = startDaemon(site);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(standin::submitOnce(site.unixPath(), smallJob()).stored()) << i;
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    const std::string log = site.log();
    EXPECT_EQ(standin::countLines(log, "schedd shutting down with 3 jobs on the queue"), 1);
    EXPECT_EQ(standin::countLines(log, "ZQR_JOB_DELETE_EVENT"), 0);
    EXPECT_EQ(standin::countLines(log, "job-delete event"), 0);
    EXPECT_EQ(standin::countLines(log, "Shutdown completed. Exiting now."), 1);

    auto again = startDaemon(site);
    EXPECT_TRUE(standin::waitForLines(log, "Job Queue read: 3 jobs."));
}

TEST(ShutdownProcess, AReportWaitingOutItsRetryDelayGoesWithTheShutdown) {
    SubmitSite site("shutdown-retry");
    ASSERT_TRUE(site.ready());
    site.configure("", kDebugFlags);
    // The resource manager listens; nothing listens at the central
    // manager's address.
    const std::string rmEvents = site.dir() + "/rm-events";
    SiteProgram rm(RM_STANDIN, {"rm_standin", "127.0.0.1", std::to_string(site.resmgrPort()).c_str(),
                                rmEvents.c_str()});
    ASSERT_TRUE(standin::waitForLines(rmEvents, "ready"));
    auto daemon = startDaemon(site);
    ASSERT_TRUE(standin::submitOnce(site.unixPath(), smallJob()).stored());
    // The report of the job failed once and waits out its retry delay.
    ASSERT_TRUE(standin::waitForLines(site.log(), "for transaction 7: "));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);

    const std::string log = site.log();
    const int down = lineOf(log, "shutting down now.");
    const int reportGone = lineOf(log, "~JobReportOutboundTransaction(): Job ");
    const int completed = lineOf(log, "Shutdown completed. Exiting now.");
    ASSERT_GE(down, 0);
    EXPECT_LT(down, reportGone);
    EXPECT_LT(reportGone, completed);
    EXPECT_EQ(standin::countLines(log, "times. Giving up."), 0);
    EXPECT_EQ(standin::countLines(rmEvents, "resmgr 24"), 1);
}
}  // namespace
