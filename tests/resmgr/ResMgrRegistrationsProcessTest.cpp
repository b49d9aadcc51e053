// Scheduler registrations with the resource manager as a real process: the
// scheduler stand-in registers through the client interface over the
// daemon's Unix socket, the change is kept in "scheduler_registrations" and
// passed on to the job-queue daemon of 127.0.0.3 (a registration taker),
// and the machine and daemon events reach each registered scheduler on its
// own sender; a scheduler that takes no events is dropped, one that stalls
// holds up no other.
#include <gtest/gtest.h>

#include "runtime/net/RouteFlag.h"
#include "testing/ResMgrQueryClient.h"
#include "testing/SchedulerStandin.h"
#include "tests/resmgr/ResMgrSite.h"

namespace {
constexpr const char *kMachine = "127.0.0.3";

class Registrations : public ::testing::Test {
  protected:
    void SetUp() override {
        site.configure("TARV_ADMIN = root\n");
        resmgr = startResMgr(site);
        target.unixPath = string(site.unixPath().c_str());
    }
    void TearDown() override {
        if (!HasFailure()) return;
        for (const std::string &line : linesOf(site.log()))
            if (line.find("LOCK") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::string events(const std::string &name) const { return site.dir + "/" + name; }
    std::string registrationsFile() const { return site.dir + "/spool/scheduler_registrations"; }

    Site site;
    std::unique_ptr<Program> resmgr;
    ZqrResMgrTarget target;
    standin::ReservedPort ports[4];
};

TEST_F(Registrations, ARegistrationIsKeptPassedOnAndHearsTheMachineEvents) {
    standin::RegistrationTaker taker(kMachine, site.scheddPort, events("taker"));
    ASSERT_TRUE(taker.listening());
    // 127.0.0.3's job-queue daemon is up and connected: it gets the whole
    // list (only the daemon's own registration yet).
    EXPECT_EQ(clientFrom(kMachine, site).scheddReset(), 0x10000);
    ASSERT_TRUE(waitFor(events("taker"), "registrations 1 action 0"));
    {
        struct stat st {};
        ASSERT_EQ(stat(registrationsFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0660u);
        EXPECT_TRUE(waitFor(site.log(), "Scheduler registration file is new"));
    }

    standin::SchedulerStandin s1("s1", kHost, ports[0].port(), events("s1"));
    ASSERT_TRUE(s1.listening());
    EXPECT_EQ(s1.registerWith(target), 0);
    ASSERT_TRUE(waitFor(events("s1"), "ZQR_ALL_MACHINES_EVENT"));
    ASSERT_TRUE(waitFor(events("taker"), "registrations 1 action 1 first 127.0.0.1"));

    // A machine's reports reach the scheduler as events.
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdInfo({"127.0.0.6"}));
    EXPECT_TRUE(waitFor(events("s1"), "ZQR_MACHINE_CONFIG_EVENT 127.0.0.6"));
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdShutdown());
    EXPECT_TRUE(waitFor(events("s1"), "ZQR_MACHINE_DOWN_EVENT 127.0.0.6"));

    // The next full list holds the daemon's own registration first, then s1.
    EXPECT_EQ(clientFrom(kMachine, site).scheddReset(), 0x10000);
    ASSERT_TRUE(waitFor(events("taker"), "registrations 2 action 0"));
    EXPECT_TRUE(waitFor(events("s1"), "ZQR_JOB_MGR_UP_EVENT 127.0.0.3"));

    // Unregistered: passed on; a second unregister finds nothing.
    EXPECT_EQ(s1.unregisterFrom(target), 0);
    ASSERT_TRUE(waitFor(events("taker"), "registrations 1 action 2"));
    EXPECT_EQ(s1.unregisterFrom(target), 3);
    EXPECT_TRUE(waitFor(site.log(), "Scheduler ID \"s1\" is not registered."));
    EXPECT_TRUE(waitFor(events("taker"), "registrations 1 action 2", 2)) << "passed on all the same";
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdInfo({"127.0.0.6"}));
    ASSERT_TRUE(waitFor(site.log(), "Send ZQR_MACHINE_CONFIG_EVENT for machine 127.0.0.6", 2));
    EXPECT_EQ(countOf(events("s1"), "ZQR_MACHINE_CONFIG_EVENT"), 1);
}

// Who may register: the user the connection proved, when an administrator.
TEST_F(Registrations, OnlyAProvedAdministratorRegisters) {
    standin::SchedulerStandin s1("s1", kHost, ports[0].port(), events("s1"));
    ZqrResMgrTarget overTcp;
    overTcp.host = string(kHost);
    overTcp.port = site.resmgrPort;
    EXPECT_EQ(s1.registerWith(overTcp), 1) << "TCP proves no user";
    EXPECT_TRUE(waitFor(site.log(), "User root(0) is not valid on this host."));
    // Garbage where the parameters should be: nothing changes.
    standin::ResMgrAddress local;
    local.unixPath = site.unixPath();
    EXPECT_EQ(standin::requestInt(local, 202, ZQ_ROUTE_API,
                                  [](ConnectionStream &s) { int v = 5; return s.route(v) != 0; }),
              -1);
    EXPECT_TRUE(waitFor(site.log(), "Could not receive registration parms"));

    resmgr->signal(SIGTERM);
    EXPECT_EQ(resmgr->exitCode(), 0);
    site.configure("TARV_ADMIN = tarv\n");
    resmgr = startResMgr(site, 2);
    EXPECT_EQ(s1.registerWith(target), 2);
    EXPECT_TRUE(waitFor(site.log(), "User root(0) is not a Tarvex administrator."));
    EXPECT_EQ(countOf(site.log(), "Registering scheduler id=s1"), 0);
}

// Kept across a restart (the file), also after a kill; a file cut short
// keeps the registrations before the cut.
TEST_F(Registrations, TheFileKeepsTheRegistrationsOverRestarts) {
    standin::SchedulerStandin s1("s1", kHost, ports[0].port(), events("s1"));
    standin::SchedulerStandin s2("s2", kHost, ports[1].port(), events("s2"));
    ASSERT_EQ(s1.registerWith(target), 0);
    ASSERT_EQ(s2.registerWith(target), 0);
    resmgr->signal(SIGKILL);
    EXPECT_EQ(resmgr->exitCode(), 128 + SIGKILL);
    resmgr = startResMgr(site, 2);
    EXPECT_TRUE(waitFor(events("s1"), "ZQR_RESOURCE_MGR_UP_EVENT"));
    EXPECT_TRUE(waitFor(events("s2"), "ZQR_RESOURCE_MGR_UP_EVENT"));
    EXPECT_TRUE(waitFor(site.log(), "Scheduler <id=\"s2\", hostname=\"127.0.0.1\""));

    // Cut in the second registration (the list ends with its terminator
    // text): s1 alone is read.
    resmgr->signal(SIGKILL);
    EXPECT_EQ(resmgr->exitCode(), 128 + SIGKILL);
    std::vector<char> bytes = bytesOf(registrationsFile());
    ASSERT_GT(bytes.size(), 20u);
    ASSERT_EQ(truncate(registrationsFile().c_str(), static_cast<off_t>(bytes.size() - 48)), 0);
    resmgr = startResMgr(site, 3);
    EXPECT_TRUE(waitFor(site.log(), "ERROR routing registrations"));
    EXPECT_TRUE(waitFor(events("s1"), "ZQR_RESOURCE_MGR_UP_EVENT", 2));
    standin::RegistrationTaker taker(kMachine, site.scheddPort, events("taker"));
    EXPECT_EQ(clientFrom(kMachine, site).scheddReset(), 0x10000);
    EXPECT_TRUE(waitFor(events("taker"), "registrations 2 action 0"));
    EXPECT_EQ(countOf(events("s2"), "ZQR_RESOURCE_MGR_UP_EVENT"), 1);
}

// Each scheduler has a sender of its own: one that stalls holds up no
// other, one that is not there is dropped after its attempts.
TEST_F(Registrations, AStalledOrAbsentSchedulerHoldsUpNoOther) {
    standin::SchedulerStandin fast("fast", kHost, ports[0].port(), events("fast"));
    standin::SchedulerStandin stalled("stalled", kHost, ports[1].port(), events("stalled"),
                                      standin::SchedulerStandin::Stall);
    ASSERT_EQ(stalled.registerWith(target), 0);
    // Nobody listens at the absent one's port.
    ASSERT_EQ(zqr_register_scheduler(target, string("absent"), string(kHost), ports[2].port()), 0);
    ASSERT_EQ(fast.registerWith(target), 0);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(clientFrom("127.0.0.6", site).startdInfo({"127.0.0.6", 0, 1, i + 1}));
        EXPECT_TRUE(clientFrom("127.0.0.6", site).startdShutdown());
    }
    EXPECT_TRUE(waitFor(events("fast"), "ZQR_MACHINE_DOWN_EVENT 127.0.0.6", 5));
    EXPECT_EQ(countOf(events("stalled"), "ZQR_"), 1) << "its first event is still unanswered";
    EXPECT_TRUE(waitFor(site.log(), "The scheduler at 127.0.0.1:" + std::to_string(ports[2].port()) +
                                        " is dropped"));
    // The others still hear what comes after.
    EXPECT_TRUE(clientFrom("127.0.0.6", site).startdInfo({"127.0.0.6", 0, 1, 9}));
    EXPECT_TRUE(waitFor(events("fast"), "ZQR_MACHINE_CONFIG_EVENT 127.0.0.6", 6));
}
}  // namespace
