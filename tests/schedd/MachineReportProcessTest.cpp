// The daemon's own machine record to the managers (SendZqMachine, 19) at
// every context-timer tick, and the fair-share interval the central
// manager's collector answers with.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/ManagerStandin.h"
#include "testing/SubmitStandinSite.h"

namespace {
using standin::SiteProgram;
using standin::SubmitSite;

// Milliseconds allowed for the new daemon to begin answering; the waits for event and log lines
// below don't use it.
constexpr long kWaitMs = 20000;

TEST(MachineReportProcess, BothManagersGetTheRecordAndTheCollectorSetsTheInterval) {
    struct Case {
        const char *interval;  // the collector's answer
        const char *logged;    // what the daemon makes of it
    } cases[] = {
        {"600", "FAIR_SHARE_INTERVAL has been changed from 300 to 600 to be consistent with the CM"},
        {"0", "Turn off Fair Share Scheduling on this Schedd"},
        {"none", "Failed to receive FAIR_SHARE_INTERVAL value from the CM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.interval);
        SubmitSite site("machine-report");
        // The short interval brings the second tick soon. The 300 is the starting value that the
        // first case's log line quotes: an answer of 600 is logged as a change from 300 to 600.
        site.configure("SCHEDD_INTERVAL = 1\nFAIR_SHARE_INTERVAL = 300\n", "0x2000100000");
        const std::string cmEvents = site.dir() + "/cm-events", rmEvents = site.dir() + "/rm-events";
        SiteProgram cm(CM_STANDIN, {"cm_standin", standin::kSiteCmAddress,
                                    std::to_string(site.negotiatorPort()).c_str(),
                                    std::to_string(site.collectorPort()).c_str(),
                                    cmEvents.c_str(), "--interval", c.interval});
        SiteProgram rm(RM_STANDIN, {"rm_standin", "127.0.0.1",
                                    std::to_string(site.resmgrPort()).c_str(), rmEvents.c_str()});
        // Both managers must be ready before the daemon starts, or its first records could find
        // nobody listening.
        ASSERT_TRUE(standin::waitForLines(cmEvents, "ready"));
        ASSERT_TRUE(standin::waitForLines(rmEvents, "ready"));
        auto daemon = standin::startScheddOn(TARV_SCHEDD, site);
        ASSERT_TRUE(standin::waitUntilAnswering(site, kWaitMs));
        // Every tick sends a fresh record to both.
        EXPECT_TRUE(standin::waitForLines(cmEvents, "collector 19", 2));
        EXPECT_TRUE(standin::waitForLines(rmEvents, "resmgr 19", 2));
        EXPECT_TRUE(standin::waitForLines(site.log(), c.logged));
        // Counted last, since zero failures mean little until both managers have received two
        // records.
        EXPECT_EQ(standin::countLines(site.log(), "SendZqMachine: Failed to buffer"), 0);
    }
}
}  // namespace
