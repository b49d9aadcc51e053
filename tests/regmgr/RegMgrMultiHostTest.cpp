// The region manager on the first of three hosts, each host with two
// interfaces on two subnets, and an execution daemon's heartbeats from
// each of the others across real network namespaces: one interface taken
// down and up again, a whole subnet cut at the region manager, and an
// execution daemon killed.
#include <gtest/gtest.h>

#include <string>

#include "testing/LogFileLines.h"
#include "testing/RegionSite.h"

namespace {
using standin::RegionSite;

std::string statusOf(const RegionSite &site, int host, int subnet) {
    return "HB: Sending status for " + site.hostName(host) + ":" + site.address(host, subnet) + ".";
}

TEST(RegMgrMultiHost, InterfacesSubnetsAndMachinesGoDownAndUpWithTheirBeatsAcrossHosts) {
    RegionSite site(3);
    if (site.refused()) GTEST_SKIP() << site.why();
    ASSERT_TRUE(site.made()) << site.why();
    ASSERT_GT(site.start(1, {TARV_REGION_MGR, "-f"}), 0);
    ASSERT_TRUE(waitFor(site.log(), "Listening on stream port " + std::to_string(RegionSite::kRegionManagerPort)));
    pid_t beaters[4] = {};
    for (int h : {2, 3}) {
        beaters[h] = site.start(h, {HEARTBEAT_STANDIN, site.hostName(h), site.address(1, 1),
                                    std::to_string(RegionSite::kRegionManagerPort),
                                    std::to_string(RegionSite::kStartdPort), site.events(h),
                                    site.address(h, 1) + "/255.255.255.0",
                                    site.address(h, 2) + "/255.255.255.0"});
        ASSERT_GT(beaters[h], 0);
    }
    for (int h : {2, 3}) {
        const std::string map = "map " + std::to_string(RegionSite::kHeartbeatPort) + " 1 2 " +
                                site.address(h, 1) + ">" + site.address(1, 1) + " " +
                                site.address(h, 2) + ">" + site.address(1, 2);
        ASSERT_TRUE(waitFor(site.events(h), map)) << site.hostName(h);
        for (int subnet : {1, 2}) ASSERT_TRUE(waitFor(site.log(), statusOf(site, h, subnet)));
    }

    // One interface of host2 loses its link: it goes down, its machine stays up; then it is back.
    ASSERT_TRUE(site.setLink(2, "eth1", false));
    ASSERT_TRUE(waitFor(site.log(), statusOf(site, 2, 2), 2));
    EXPECT_EQ(countOf(site.log(), "HB: Setting machine host2 to HB_DOWN state"), 0);
    ASSERT_TRUE(site.setLink(2, "eth1", true));
    ASSERT_TRUE(waitFor(site.log(), statusOf(site, 2, 2), 3));
    EXPECT_EQ(countOf(site.mail(), "is down."), 0) << "subnet 2 kept host3's interface";

    // Subnet 2 cut at the region manager: every interface there goes down,
    // the subnet with them, and the region manager's own interface is mailed about.
    ASSERT_TRUE(site.setLink(1, "eth1", false));
    ASSERT_TRUE(waitFor(site.mail(), "The subnet 10.81.2.0 is down."));
    ASSERT_TRUE(waitFor(site.mail(), "The region manager interface eth1 with IP address 10.81.2.1 "
                                     "connected to subnet 10.81.2.0 is down."));
    // Several more status passes while it stays cut: no second mail.
    const int passes = countOf(site.log(), "HB: Checking status of 10.81.1.2.");
    ASSERT_TRUE(waitFor(site.log(), "HB: Checking status of 10.81.1.2.", passes + 4));
    EXPECT_EQ(countOf(site.mail(), "The subnet 10.81.2.0 is down."), 1);
    EXPECT_EQ(countOf(site.mail(), "The region manager interface eth1"), 1);
    EXPECT_EQ(countOf(site.log(), "HB: Setting machine host2 to HB_DOWN state"), 0)
        << "subnet 1 still carries host2's beats";

    // The link is back: its interfaces come up, and the next cut is mailed again.
    const int upBefore = countOf(site.log(), statusOf(site, 3, 2));
    ASSERT_TRUE(site.setLink(1, "eth1", true));
    ASSERT_TRUE(waitFor(site.log(), statusOf(site, 3, 2), upBefore + 1));
    ASSERT_TRUE(waitFor(site.log(), "Region manager adapter eth1 has been UP now."));
    ASSERT_TRUE(site.setLink(1, "eth1", false));
    EXPECT_TRUE(waitFor(site.mail(), "The subnet 10.81.2.0 is down.", 2));
    EXPECT_TRUE(waitFor(site.mail(), "The region manager interface eth1", 2));

    // The execution daemon of host3 is killed: its machine goes down.
    site.kill(beaters[3]);
    EXPECT_TRUE(waitFor(site.log(), "HB: Setting machine host3 to HB_DOWN state"));
    EXPECT_EQ(countOf(site.log(), "HB: Setting machine host2 to HB_DOWN state"), 0);
}
}  // namespace

namespace {
// The real execution daemons of hosts 2 and 3: the region manager's maps
// start their beats, which keep every interface up across the hosts, a
// link taken down and back costs its interface only while it is down,
// and a killed daemon's machine goes down.
TEST(RegMgrMultiHost, RealExecutionDaemonsBeatsKeepTheirInterfacesUpUntilTheyStop) {
    RegionSite site(3);
    if (site.refused()) GTEST_SKIP() << site.why();
    ASSERT_TRUE(site.made()) << site.why();
    ASSERT_GT(site.start(1, {TARV_REGION_MGR, "-f"}), 0);
    ASSERT_TRUE(waitFor(site.log(), "Listening on stream port " + std::to_string(RegionSite::kRegionManagerPort)));
    pid_t startds[4] = {};
    for (int h : {2, 3}) {
        startds[h] = site.startStartd(h, TARV_STARTD);
        ASSERT_GT(startds[h], 0);
    }
    for (int h : {2, 3}) {
        ASSERT_TRUE(waitFor(site.startdLog(h), "HB: Decoded AdapterHeartbeatInboundTransaction"))
            << site.hostName(h);
        for (int subnet : {1, 2}) ASSERT_TRUE(waitFor(site.log(), statusOf(site, h, subnet)));
    }
    const int passes = countOf(site.log(), "HB: Checking status of 10.81.2.3.");
    ASSERT_TRUE(waitFor(site.log(), "HB: Checking status of 10.81.2.3.", passes + 6));
    for (int h : {2, 3})
        for (int subnet : {1, 2}) EXPECT_EQ(countOf(site.log(), statusOf(site, h, subnet)), 1);

    // host2's second link down: that interface goes down, then its beats bring it back.
    ASSERT_TRUE(site.setLink(2, "eth1", false));
    ASSERT_TRUE(waitFor(site.log(), statusOf(site, 2, 2), 2));
    EXPECT_EQ(countOf(site.log(), "HB: Setting machine host2 to HB_DOWN state"), 0);
    ASSERT_TRUE(site.setLink(2, "eth1", true));
    ASSERT_TRUE(waitFor(site.log(), statusOf(site, 2, 2), 3));

    // host3's execution daemon is killed: no more beats, its machine goes down.
    site.kill(startds[3]);
    EXPECT_TRUE(waitFor(site.log(), "HB: Setting machine host3 to HB_DOWN state"));
    EXPECT_EQ(countOf(site.log(), "HB: Setting machine host2 to HB_DOWN state"), 0);
}
}  // namespace
