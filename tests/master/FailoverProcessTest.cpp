// The manager roles moving between the masters of a three-host site. The
// central-manager and resource-manager roles both list host1 then host2,
// with a heartbeat every second and a time-out of two. host1 is cut off from the
// others (its link down): host2 takes both roles over and starts their
// daemons, and the resource manager it started is announced to host3.
// When host1 is reachable again its heartbeats reach host2, which steps
// back and stops its daemons: one holder of each role is left. The role
// records in each host's log directory follow the holder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "runtime/security/test/SecurityTestUsers.h"
#include "testing/LogFileLines.h"
#include "testing/MultiHostSite.h"

namespace {

standin::MultiHostShape failoverShape() {
    standin::MultiHostShape shape;
    shape.programs = {{"Tarv_master", TARV_MASTER},   {"Tarv_schedd", TARV_SCHEDD},
                      {"Tarv_startd", TARV_STARTD},   {"Tarv_starter", TARV_STARTER},
                      {"Tarv_resource_mgr", TARV_RESMGR}, {"Tarv_negotiator", CM_STANDIN},
                      {"zqcheckpriv", ZQCHECKPRIV}};
    shape.overrides = {{"CENTRAL_MANAGER_LIST", "host1 host2"},
                       {"RESOURCE_MGR_LIST", "host1 host2"},
                       {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "1"},
                       {"CENTRAL_MANAGER_TIMEOUT", "2"},
                       {"MASTER_DEBUG", "D_GENERAL"}};
    return shape;
}

std::string fileText(const std::string &path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the process of that name comes to run (running) or to be gone
// on the host, within the bound of a log wait.
bool becomes(const standin::MultiHostSite &site, int host, const std::string &name, bool running) {
    for (int waited = 0; waited < 2000; ++waited) {
        if ((site.processOn(host, name) > 0) == running) return true;
        usleep(10000);
    }
    return false;
}

class Failover : public ::testing::Test {
  protected:
    void SetUp() override {
        TestUsers &users = TestUsers::get();
        if (!users.made) GTEST_SKIP() << users.why;
        site_ = std::make_unique<standin::MultiHostSite>(TARV_SAMPLE_CONFIG, failoverShape());
        if (site_->namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site_->why();
        ASSERT_TRUE(site_->made()) << site_->why();
        ASSERT_TRUE(site_->startMasters()) << site_->why();
    }
    void TearDown() override {
        if (site_ && HasFailure()) {
            site_->keep = true;
            std::fprintf(stderr, "The site is kept: each host's logs are in %s/hostN/run/log\n",
                         site_->dir.c_str());
        }
        site_.reset();
    }
    std::string masterLog(int host) const { return site_->log(host, "MasterLog"); }
    // host1's link to the others, down or up.
    bool link(const char *state) const {
        return site_->hostNamespace(1).run({"/usr/sbin/ip", "link", "set", "eth0", state}) == 0;
    }

    std::unique_ptr<standin::MultiHostSite> site_;
};

TEST_F(Failover, ACutOffPrimaryIsReplacedByTheAlternateAndTakesTheRolesBackWhenHeardAgain) {
    standin::MultiHostSite &site = *site_;
    const struct Role {
        const char *daemon, *primary, *alternate, *takeOver, *stepBack, *retiring, *recovery;
    } roles[] = {
        {"Tarv_negotiator", "Primary CM machine is host1", "host2 is an alternate CM machine",
         "Alternate central manager host2 will become an active central manager",
         "Alternate central manager host2 will return to stand-by state",
         "Received CM_retiring from machine = host2", "Central manager recovery took place"},
        {"Tarv_resource_mgr", "Primary RESD machine is host1",
         "host2 is an alternate RESD machine",
         "Alternate resource manager host2 will become an active resource manager",
         "Alternate resource manager host2 will return to stand-by state",
         "Received resd_retiring from machine = host2", "Resource manager recovery took place"},
    };
    for (const Role &r : roles) {
        EXPECT_TRUE(waitFor(masterLog(1), r.primary)) << r.daemon;
        EXPECT_TRUE(waitFor(masterLog(2), r.alternate)) << r.daemon;
        EXPECT_TRUE(waitFor(masterLog(1), std::string(r.daemon) + " started, pid = ")) << r.daemon;
    }
    // The alternate hears the holder's heartbeats and stays in stand-by.
    EXPECT_TRUE(waitFor(masterLog(2), "Received heartbeat from machine = host1", 4));
    EXPECT_EQ(site.processOn(2, "Tarv_negotiator"), -1);
    EXPECT_EQ(site.processOn(2, "Tarv_resource_m"), -1);
    EXPECT_EQ(countOf(masterLog(3), "Received heartbeat"), 0) << "host3 holds no role";

    ASSERT_TRUE(link("down"));
    EXPECT_TRUE(waitFor(masterLog(2), "NOT receiving heartbeat from central manager host1"));
    EXPECT_TRUE(waitFor(masterLog(2), "NOT receiving heartbeat from resource manager host1"));
    for (const Role &r : roles) {
        EXPECT_TRUE(waitFor(masterLog(2), r.takeOver)) << r.daemon;
        EXPECT_TRUE(waitFor(masterLog(2), std::string(r.daemon) + " started, pid = ")) << r.daemon;
        EXPECT_TRUE(waitFor(site.dir + "/mail.out", r.recovery)) << r.daemon;
    }
    EXPECT_TRUE(becomes(site, 2, "Tarv_negotiator", true));
    EXPECT_TRUE(becomes(site, 2, "Tarv_resource_m", true));
    // The records name the holders: host2 for itself, and host3's for the
    // resource manager it was told of.
    EXPECT_TRUE(waitFor(masterLog(2), "Switching central manager to host2"));
    EXPECT_EQ(fileText(site.log(2, "Tarv_CM")), "host2");
    EXPECT_TRUE(waitFor(masterLog(3), "Switching resource manager to host2"));
    EXPECT_EQ(fileText(site.log(3, "Tarv_RESD")), "host2");
    // The resource manager started on host2 announces itself; host2's
    // master tells the machine outside the list.
    EXPECT_TRUE(waitFor(masterLog(3), "RESD_NOTIFY: Received new resource manager: host2"));
    // The primary does not step back on its side of the cut.
    EXPECT_GT(site.processOn(1, "Tarv_negotiator"), 0);
    EXPECT_GT(site.processOn(1, "Tarv_resource_m"), 0);

    ASSERT_TRUE(link("up"));
    for (const Role &r : roles) {
        EXPECT_TRUE(waitFor(masterLog(2), r.stepBack)) << r.daemon;
        EXPECT_TRUE(waitFor(masterLog(1), r.retiring)) << r.daemon;
    }
    EXPECT_TRUE(becomes(site, 2, "Tarv_negotiator", false)) << "the alternate stops its daemon";
    EXPECT_TRUE(becomes(site, 2, "Tarv_resource_m", false));
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Alternate central manager returned to stand-by state"));
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Alternate resource manager returned to stand-by state"));
    // host1's resource manager, restarted for the retiring notice, is
    // announced again: host3 follows it back.
    EXPECT_TRUE(waitFor(masterLog(3), "RESD_NOTIFY: Received new resource manager: host1"));
    // The primary's daemons, restarted for the retiring notices.
    EXPECT_TRUE(waitFor(masterLog(1), "Tarv_negotiator started, pid = ", 2));
    EXPECT_TRUE(becomes(site, 1, "Tarv_negotiator", true));
    EXPECT_TRUE(becomes(site, 1, "Tarv_resource_m", true));
    EXPECT_EQ(countOf(masterLog(1), "will become an active"), 0) << "the primary never took over";
    EXPECT_TRUE(waitFor(masterLog(2), "Switching central manager to host1"));
    EXPECT_EQ(fileText(site.log(2, "Tarv_CM")), "host1") << "host2 records the primary again";
}

}  // namespace

namespace {
// The region-manager role of region r1, listed host1 then host2: host2
// takes it over while host1 is cut off, starts the region manager and the
// execution daemon of host3 follows it with its adapter list; when host1
// is heard again host2 steps back.
TEST(RegionFailover, TheRegionManagerRoleMovesToTheAlternateAndBackWithItsDaemon) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    standin::MultiHostShape shape = failoverShape();
    shape.programs.emplace("Tarv_region_mgr", TARV_REGION_MGR);
    shape.region = "r1";
    shape.overrides["STARTD_DEBUG"] = "D_JOBFLOW";
    shape.overrides["REGION_MGR_DEBUG"] = "0x20000000000";
    shape.adminLines = "r1: type = region\n    region_mgr_list = host1 host2\n"
                       "    heartbeat_interval = 1\n    heartbeat_retries = 2\n";
    standin::MultiHostSite site(TARV_SAMPLE_CONFIG, shape);
    if (site.namespacesRefused()) GTEST_SKIP() << "no multi-host site here: " << site.why();
    ASSERT_TRUE(site.made()) << site.why();
    ASSERT_TRUE(site.startMasters()) << site.why();
    auto masterLog = [&site](int host) { return site.log(host, "MasterLog"); };
    struct KeepOnFailure {
        standin::MultiHostSite &site;
        ~KeepOnFailure() {
            if (!::testing::Test::HasFailure()) return;
            site.keep = true;
            std::fprintf(stderr, "The site is kept: %s\n", site.dir.c_str());
        }
    } keep{site};

    EXPECT_TRUE(waitFor(masterLog(1), "This machine is in region r1."));
    EXPECT_TRUE(waitFor(masterLog(1), "Primary Region Manager machine is host1"));
    EXPECT_TRUE(waitFor(masterLog(2), "host2 is an Alternate Region Manager machine"));
    EXPECT_TRUE(waitFor(masterLog(1), "Tarv_region_mgr started, pid = "));
    EXPECT_TRUE(waitFor(masterLog(2), "Received heartbeat from machine = host1", 4));
    EXPECT_EQ(site.processOn(2, "Tarv_region_mgr"), -1);

    ASSERT_TRUE(site.hostNamespace(1).run({"/usr/sbin/ip", "link", "set", "eth0", "down"}) == 0);
    EXPECT_TRUE(waitFor(masterLog(2), "NOT receiving heartbeat from region manager host1"));
    EXPECT_TRUE(waitFor(masterLog(2), "Alternate region manager host2 will become an active region manager"));
    EXPECT_TRUE(becomes(site, 2, "Tarv_region_mgr", true));
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Region manager recovery took place"));
    EXPECT_EQ(fileText(site.log(2, "Tarv_RegMgr")), "host2");
    // The region manager started there announces itself; host3's master
    // records it and its execution daemon re-targets.
    EXPECT_TRUE(waitFor(masterLog(3), "Switching region manager to host2"));
    EXPECT_TRUE(waitFor(site.log(3, "StartdLog"), "REGION_MGR_NOTIFY: Received new region manager host2."));
    EXPECT_TRUE(waitFor(site.log(2, "RegionMgrLog"), "@@@ SendAllAdaptersLocalTransaction from host3"));

    ASSERT_TRUE(site.hostNamespace(1).run({"/usr/sbin/ip", "link", "set", "eth0", "up"}) == 0);
    EXPECT_TRUE(waitFor(masterLog(2), "Alternate region manager host2 will return to stand-by state"));
    EXPECT_TRUE(waitFor(masterLog(1), "Received REGMGR_retiring from machine = host2"));
    EXPECT_TRUE(becomes(site, 2, "Tarv_region_mgr", false)) << "the alternate stops its daemon";
    EXPECT_TRUE(waitFor(site.dir + "/mail.out", "Alternate region manager returned to stand-by state"));
    EXPECT_TRUE(waitFor(site.log(3, "StartdLog"), "REGION_MGR_NOTIFY: Received new region manager host1."));
    EXPECT_EQ(countOf(masterLog(1), "will become an active region manager"), 0);
}
}  // namespace
