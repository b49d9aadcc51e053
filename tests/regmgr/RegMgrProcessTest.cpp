// The region manager as a real process: adapter reports, heartbeat maps,
// UDP heartbeats and their silence, the status reports to both managers,
// the administrators' mail, and what it refuses.
#include "tests/regmgr/RegMgrSite.h"

#include <cstring>
#include <optional>

#include "regmgr/HeartbeatIntake.h"
#include "testing/SchedulerStandin.h"
#include "runtime/client/ClusterAuth.h"
#include "runtime/config/ConfigReport.h"
#include "runtime/config/ConfigTypes.h"
#include "runtime/config/ZqConfig.h"
#include "runtime/client/SchedulerRegistrationClient.h"
#include "runtime/config/ZqRegion.h"
#include "runtime/net/Connection.h"
#include "runtime/net/DatagramGuard.h"
#include "runtime/net/Socket.h"
#include "runtime/security/MachineAuth.h"
#include "runtime/security/MachineMaterial.h"
#include "runtime/stream/ZqStream.h"

namespace {
using standin::BackgroundListener;
using standin::InterfaceShape;

// The servers the region manager talks to, all writing to the one events file of the site. A test
// builds them before startRegMgr, so that the first notices find a listener, and after Site, whose
// ports and events path they use. Locals go in reverse order, so the region manager's handle is
// destroyed before them.
struct Standins {
    // The master gets an empty answer set, while cm and resmgr answer heartbeat status and the two
    // startds answer heartbeat maps. Both startds use the same port and differ only in their
    // loopback address, which is how one host plays several machines.
    explicit Standins(const Site &site)
        : master("127.0.0.1", {"master", site.masterPort, {}}, site.events()),
          cm("127.0.0.1", {"cm", site.cmPort, standin::heartbeatStatusAnswer("cm", site.events())},
             site.events()),
          resmgr("127.0.0.1",
                 {"resmgr", site.resmgrPort, standin::heartbeatStatusAnswer("resmgr", site.events())},
                 site.events()),
          startd3("127.0.0.3", {"startd", site.startdPort, standin::heartbeatMapAnswer(site.events())},
                  site.events()),
          startd6("127.0.0.6", {"startd", site.startdPort, standin::heartbeatMapAnswer(site.events())},
                  site.events()) {}
    BackgroundListener master, cm, resmgr, startd3, startd6;
};

TEST(RegMgrProcess, AnnouncesItselfAndPairsEachReportedInterfaceWithItsOwnOnTheSubnet) {
    Site site;
    Standins standins(site);
    auto regmgr = startRegMgr(site);
    ASSERT_TRUE(waitFor(site.events(), "notify resmgr r1"));
    ASSERT_TRUE(waitFor(site.events(), "info resmgr"));
    if (standin::localHostNameIsLoopback()) {
        EXPECT_TRUE(waitFor(site.events(), "master 189"));
    }
    // The periodic RegionMgrInfo follows every machine update interval.
    EXPECT_TRUE(waitFor(site.events(), "info resmgr", 2));

    ASSERT_TRUE(reportAdapters(site, "127.0.0.3",
                               {{"en0", "127.0.0.3", "255.0.0.0"}, {"en1", "10.9.0.3", "255.255.255.0"},
                                {"en2", "0.0.0.0", "255.255.255.0"}}));
    const std::string map = "map " + std::to_string(site.heartbeatPort) + " 1 1 127.0.0.3>127.0.0.1";
    ASSERT_TRUE(waitFor(site.events(), map)) << "10.9.0.3 has no partner; 0.0.0.0 is not watched";
    // A second report replaces the first: one map more, no record twice.
    ASSERT_TRUE(reportAdapters(site, "127.0.0.3", {{"en0", "127.0.0.3", "255.0.0.0"}}));
    ASSERT_TRUE(waitFor(site.events(), map, 2));

    // A machine of another region and a report that does not decode change nothing.
    ASSERT_TRUE(reportAdapters(site, "127.0.0.7", {{"en0", "127.0.0.7", "255.0.0.0"}}));
    // The refusal has to be waited for in the log, because a map that is not sent leaves no event.
    // The count of maps at the end of the test then covers this report too.
    ASSERT_TRUE(waitFor(site.log(), "Transaction 120 from 127.0.0.7, which is no execution-daemon machine of this region, is refused."));
    standin::ReportClient garbage("127.0.0.6", "127.0.0.1", site.regmgrPort);
    // The body is three integers and then ends, so decoding starts but cannot finish. The sender
    // itself succeeds; only the region manager's log shows the failure.
    ASSERT_TRUE(garbage.send(120, [](ConnectionStream &s) {
        int partOfAMachine[] = {6, 2, 25001};
        for (int &w : partOfAMachine)
            if (!s.route(w)) return false;
        return true;
    }));
    ASSERT_TRUE(waitFor(site.log(), "Error receiving machine context from Startd at 127.0.0.6"));
    // RESDnotify from another machine than this one's master is refused.
    standin::ReportClient notice("127.0.0.3", "127.0.0.1", site.regmgrPort);
    // The body of this notice is a single host name. It names the sender's own address, so
    // accepting it would have pointed the region manager at 127.0.0.3.
    ASSERT_TRUE(notice.send(193, [](ConnectionStream &s) {
        string host("127.0.0.3");
        return s.route(host) != 0;
    }));
    ASSERT_TRUE(waitFor(site.log(), "RESD_NOTIFY: A notice from 127.0.0.3, which is not this machine's master, is refused."));
    EXPECT_EQ(countOf(site.events(), "notify resmgr r1"), 1) << "no notice was sent again";
    // This machine's master names the resource manager (the one in use):
    // both notices to it again, none to the master.
    const int masterNotices = countOf(site.events(), "master 189");
    standin::ReportClient master("127.0.0.1", "127.0.0.1", site.regmgrPort);
    ASSERT_TRUE(master.send(193, [](ConnectionStream &s) {
        string host("localhost");
        return s.route(host) != 0;
    }));
    ASSERT_TRUE(waitFor(site.log(), "RESDnotifyStartd resmgr localhost"));
    EXPECT_TRUE(waitFor(site.events(), "notify resmgr r1", 2));
    // Compared with the count taken before the notice, not with a fixed number, since whether the
    // master was reached at all depends on the local host name.
    EXPECT_EQ(countOf(site.events(), "master 189"), masterNotices);
    // A reconfiguration announces it again, to its master as well; the
    // state dump shows the path.
    regmgr->signal(SIGHUP);
    // The third notice in all: one at the start, one after the master's message and one for this
    // SIGHUP.
    EXPECT_TRUE(waitFor(site.events(), "notify resmgr r1", 3));
    if (standin::localHostNameIsLoopback()) {
        EXPECT_TRUE(waitFor(site.events(), "master 189", masterNotices + 1));
    }
    regmgr->signal(SIGUSR2);
    // Waits for the second log line that names the signal, so the dump is looked for only after
    // that line is written.
    ASSERT_TRUE(waitFor(site.log(), "SIGUSR2", 2));
    EXPECT_GE(countOf(site.log(), "HB:dump: \tIP Address        : 127.0.0.3"), 1);
    regmgr->signal(SIGTERM);
    EXPECT_EQ(regmgr->exitCode(), 0);
    EXPECT_EQ(countOf(site.events(), "map "), 2) << "no map for the refused reports";
}

TEST(RegMgrProcess, BeatsBringInterfacesUpAndSilenceTakesThemAndTheirSubnetDownWithOneMailEach) {
    Site site;
    Standins standins(site);
    auto regmgr = startRegMgr(site);
    ASSERT_TRUE(reportAdapters(site, "127.0.0.3",
                               {{"en0", "127.0.0.3", "255.0.0.0"}, {"en1", "10.9.0.3", "255.255.255.0"}}));
    ASSERT_TRUE(reportAdapters(site, "127.0.0.6", {{"en0", "127.0.0.6", "255.0.0.0"}}));
    ASSERT_TRUE(waitFor(site.events(), "127.0.0.6>127.0.0.1"));
    // 127.0.0.3 beats; 127.0.0.6 sends only what is no heartbeat.
    for (const std::string &bytes : {std::string("ZQ_HB"), std::string("garbage"), std::string(200, 'x')})
        ASSERT_TRUE(standin::sendDatagram("127.0.0.6", site.heartbeatPort, bytes));
    // The opposite case: the marker is complete, with the newline that the five-byte "ZQ_HB" above
    // lacks, but no machine has reported this address.
    ASSERT_TRUE(standin::sendDatagram("127.0.0.9", site.heartbeatPort, "ZQ_HB\n"));
    // HB_UNKNOWN is the state of an interface that has not beaten yet but has not been silent long
    // enough to be called down; the wait further on sees the same interface become HB_DOWN.
    ASSERT_TRUE(beatUntil(site, {"127.0.0.3"}, "status resmgr 127.0.0.3 10.9.0.3=HB_UNKNOWN 127.0.0.3=HB_UP"));
    EXPECT_TRUE(waitFor(site.events(), "status cm 127.0.0.3 10.9.0.3=HB_UNKNOWN 127.0.0.3=HB_UP"));
    EXPECT_TRUE(waitFor(site.log(), "unknown interface 127.0.0.9"));
    EXPECT_TRUE(waitFor(site.log(), "Unknown string \"ZQ_HB\" from 127.0.0.6"));
    // Anything after the marker is ignored: it still counts as a beat.
    ASSERT_TRUE(beatUntil(site, {"127.0.0.3"}, "status resmgr 127.0.0.3 10.9.0.3=HB_DOWN 127.0.0.3=HB_UP"));
    EXPECT_TRUE(waitFor(site.events(), "status resmgr 127.0.0.6 127.0.0.6=HB_DOWN"))
        << "the non-heartbeats never brought 127.0.0.6 up";
    ASSERT_TRUE(waitFor(site.mail(), "The subnet 10.9.0.0 is down."));
    EXPECT_TRUE(waitFor(site.mail(), "Failure report from region manager daemon on machine:"));

    // 127.0.0.3 falls silent: its machine's last interface of 127.0.0.0.
    ASSERT_TRUE(waitFor(site.events(), "status resmgr 127.0.0.3 10.9.0.3=HB_DOWN 127.0.0.3=HB_DOWN"));
    ASSERT_TRUE(waitFor(site.mail(), "The subnet 127.0.0.0 is down."));
    // Several more timer passes (one a second) while both stay down: no
    // further mail. RegionMgrInfo goes out every two seconds.
    const int infos = countOf(site.events(), "info resmgr");
    // Three further infos at two-second spacing span at least four seconds, which is time for
    // several one-second passes in which a repeated mail would have shown.
    ASSERT_TRUE(waitFor(site.events(), "info resmgr", infos + 3));
    EXPECT_EQ(countOf(site.mail(), "The subnet 10.9.0.0 is down."), 1);
    EXPECT_EQ(countOf(site.mail(), "The subnet 127.0.0.0 is down."), 1);

    // One beat brings it up again, at once.
    ASSERT_TRUE(beatUntil(site, {"127.0.0.3"}, "status resmgr 127.0.0.3 10.9.0.3=HB_DOWN 127.0.0.3=HB_UP", 2));
    // After RemoveStartdMonitoring its beats are from an unknown interface.
    ASSERT_TRUE(sendEmpty(site, "127.0.0.3", 201));
    ASSERT_TRUE(waitFor(site.log(), "@@@ RemoveStartdMonitoringInboundTransaction"));
    const int unknownBefore = countOf(site.log(), "unknown interface 127.0.0.3");
    // Beats are repeated because a datagram can be lost or can arrive before the removal has taken
    // effect. The limit is 50 tries of 200 ms, about ten seconds, and the check after the loop
    // decides the outcome.
    for (int i = 0; i < 50 && countOf(site.log(), "unknown interface 127.0.0.3") == unknownBefore; ++i) {
        standin::sendDatagram("127.0.0.3", site.heartbeatPort, "ZQ_HB\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GT(countOf(site.log(), "unknown interface 127.0.0.3"), unknownBefore);
    regmgr->signal(SIGTERM);
    EXPECT_EQ(regmgr->exitCode(), 0);
}

// A HeartbeatStatus body as a region manager sends it: the machine with
// every interface in state.
bool routeStatus(ConnectionStream &c, const std::string &machine, const std::string &address) {
    // The body is first encoded into memory as a complete record, and its bytes are then sent as
    // one block inside the connection's message.
    auto writer = NetRecordStream::overMemory();
    writer->encode();
    int one = 1;
    string name(machine.c_str());
    if (!writer->route(one) || !writer->route(name) ||
        !standin::routeAdapterReport(*writer, machine, {{"en0", address, "255.0.0.0"}}))
        return false;
    // The record has to be closed before the buffer is copied, or the copy would lack a finished
    // record.
    writer->endofrecord(1);
    std::vector<char> block = writer->buffer();
    return c.routeBytes(block) != 0;
}

TEST(RegMgrProcess, TheResourceManagerFollowsItsRegionManagerAndBelievesNoOtherMachine) {
    Site site;
    // Standins is not used here, because its resmgr listener would hold the port that the real
    // resource manager needs.
    BackgroundListener master("127.0.0.1", {"master", site.masterPort, {}}, site.events());
    BackgroundListener cm("127.0.0.1", {"cm", site.cmPort, standin::heartbeatStatusAnswer("cm", site.events())},
                          site.events());
    BackgroundListener startd3("127.0.0.3", {"startd", site.startdPort, standin::heartbeatMapAnswer(site.events())},
                               site.events());
    Program resmgr(TARV_RESOURCE_MGR, {"Tarv_resource_mgr", "-f"}, site);
    ASSERT_TRUE(waitFor(site.resLog(), "Listening on stream port " + std::to_string(site.resmgrPort)));
    // A scheduler registered for the resource manager's events.
    standin::ReservedPort schedulerPort;
    const std::string schedulerEvents = site.dir + "/s1";
    standin::SchedulerStandin scheduler("s1", "127.0.0.1", schedulerPort.port(), schedulerEvents);
    ASSERT_TRUE(scheduler.listening());
    ZqrResMgrTarget target;
    // The scheduler registers over the resource manager's Unix socket in the site's comm
    // directory, so the program must be running first. Registering before the region manager
    // starts lets it see the events that follow.
    target.unixPath = string((site.dir + "/comm/resd_unix_stream").c_str());
    ASSERT_EQ(scheduler.registerWith(target), 0);
    auto regmgr = startRegMgr(site);
    ASSERT_TRUE(waitFor(site.resLog(), "REGION_MGR_NOTIFY: Received new region manager"));
    ASSERT_TRUE(waitFor(site.resLog(), "REGION_MGR_UPDATE: update timestamp for region manager machine"));

    // The execution daemon of 127.0.0.3 reports to both; its interface comes up.
    standin::MachineShape shape;
    shape.name = "127.0.0.3";
    // The two daemons learn of the machine separately: this report makes it known to the resource
    // manager, the next one gives its interface to the region manager.
    ASSERT_TRUE(standin::ReportClient("127.0.0.3", "127.0.0.1", site.resmgrPort).startdInfo(shape));
    ASSERT_TRUE(reportAdapters(site, "127.0.0.3", {{"en0", "127.0.0.3", "255.0.0.0"}}));
    ASSERT_TRUE(beatUntil(site, {"127.0.0.3"}, "status cm 127.0.0.3 127.0.0.3=HB_UP"));
    ASSERT_TRUE(waitFor(site.resLog(), "HeartbeatStatusLocalTransaction: Routed machine context for 127.0.0.3."));
    EXPECT_TRUE(waitFor(site.resLog(), "Interface 127.0.0.3 of 127.0.0.3 is HB_UP"));
    const int applied = countOf(site.resLog(), "Routed machine context for 127.0.0.3.");

    // 127.0.0.6 is no region manager: its notices change nothing.
    standin::ReportClient forger("127.0.0.6", "127.0.0.1", site.resmgrPort);
    ASSERT_TRUE(forger.send(189, [](ConnectionStream &c) {
        ZqRegion region(string("r1"));
        Element *e = &region;
        region.get_ref("forged");
        return c.route(e) != 0;
    }));
    ASSERT_TRUE(waitFor(site.resLog(), "127.0.0.6, which may not manage region r1, announced itself as its region manager; the notice is ignored."));
    ASSERT_TRUE(standin::ReportClient("127.0.0.6", "127.0.0.1", site.resmgrPort).send(208, nullptr));
    ASSERT_TRUE(waitFor(site.resLog(), "REGION_MGR_UPDATE: bad state! the machine 127.0.0.6 is in REGMGR_DOWN now."));
    standin::ReportClient forged206("127.0.0.6", "127.0.0.1", site.resmgrPort);
    // The forged status names a real machine and its real interface, so only the sender can be the
    // reason for ignoring it.
    ASSERT_TRUE(forged206.send(206, [](ConnectionStream &c) { return routeStatus(c, "127.0.0.3", "127.0.0.3"); }));
    // The reply is 1 even though the status is ignored, so a reply says nothing about acceptance;
    // the log line does.
    EXPECT_EQ(forged206.replyInt(), std::optional<int>(1));
    ASSERT_TRUE(waitFor(site.resLog(), "127.0.0.6 is not the region manager of its region; its heartbeat status is ignored."));
    EXPECT_EQ(countOf(site.resLog(), "Routed machine context for 127.0.0.3."), applied);

    // The execution daemon falls silent: down after one machine update interval.
    ASSERT_TRUE(waitFor(site.resLog(), "resd_machine 127.0.0.3 down"));
    EXPECT_TRUE(waitFor(site.resLog(), "Startd on machine 127.0.0.3 is down"));
    EXPECT_TRUE(waitFor(schedulerEvents, "ZQR_MACHINE_DOWN_EVENT 127.0.0.3"));
    EXPECT_TRUE(waitFor(schedulerEvents, "ZQR_MACHINE_UPDATE_ADAPTER_EVENT 127.0.0.3"))
        << "the heartbeat status reached the scheduler";
    // The region manager is killed: its region has none, and the region's
    // machines are told about their adapters.
    // The adapter events queued so far have all reached the scheduler.
    const int schedulerAdapterEvents =
        countOf(site.resLog(), "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine 127.0.0.3");
    // The scheduler must first have caught up with every adapter event logged as sent. Otherwise a
    // late one could be taken for the additional event expected after the region loss.
    ASSERT_TRUE(waitFor(schedulerEvents, "ZQR_MACHINE_UPDATE_ADAPTER_EVENT 127.0.0.3", schedulerAdapterEvents));
    regmgr->signal(SIGKILL);
    // A process ended by a signal reports 128 plus its number, here 128 + 9 = 137. SIGKILL cannot
    // be caught, so the resource manager gets no farewell and has to notice the silence.
    EXPECT_EQ(regmgr->exitCode(), 128 + SIGKILL);
    const int adapterEvents = countOf(site.resLog(), "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine 127.0.0.3");
    ASSERT_TRUE(waitFor(site.resLog(), "of region r1 is silent."));
    EXPECT_TRUE(waitFor(site.resLog(), "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine 127.0.0.3",
                        adapterEvents + 1));
    EXPECT_TRUE(waitFor(site.resLog(), "Interface 127.0.0.3 of 127.0.0.3 is HB_REGION_DOWN"));
    EXPECT_TRUE(waitFor(schedulerEvents, "ZQR_MACHINE_UPDATE_ADAPTER_EVENT 127.0.0.3",
                        schedulerAdapterEvents + 1))
        << "the region loss reached the scheduler";
    EXPECT_EQ(countOf(site.resLog(), "Send ZQR_MACHINE_UPDATE_ADAPTER_EVENT for machine 127.0.0.7"), 0)
        << "region r2 kept its manager";
    resmgr.signal(SIGTERM);
    EXPECT_EQ(resmgr.exitCode(), 0);
}

TEST(RegMgrProcess, WithMachineAuthenticationOnlyBeatsSignedByTheInterfacesOwnMachineCount) {
    Site site(true);
    const std::string auth = site.dir + "/auth";
    // The settings must be in place before configure writes them out, and that before the region
    // manager starts, because this process and the daemon both work from the same configuration.
    site.authentication = "CLUSTER_AUTH_KEY = " + auth + "/private/machine.key\n" +
                          "CLUSTER_AUTH_CERT = " + auth + "/machine.pem\n" +
                          "CLUSTER_AUTH_KEYS_DIR = " + auth + "/authorized\n";
    site.configure();
    // This machine's material, made in this process as an administrator does.
    registerConfigTypes();
    auto *config = new ZqConfig;
    ConfigReport report;
    ASSERT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report, ZqConfig::ReadFrom::Files), 0);
    // install hands back the configuration it replaces, if there was one, and the reference that
    // came with it is released here.
    ZqConfig *previous = ZqConfig::install(config);
    if (previous) previous->rel_ref("ZqConfig::install");
    int operation = 0;
    ZqrClusterAuthRequest request{&operation, nullptr};
    std::vector<string> messages;
    ASSERT_EQ(zqr_cluster_auth(kZqrInterfaceVersion, &request, &messages), 0)
        << (messages.empty() ? "" : messages.back().c_str());
    auto regmgr = startRegMgr(site);
    MachineAuth::Settings settings;
    settings.paths = MachinePaths::fromConfig();
    // The same name as in the report and in the expected log lines below, so that the signer and
    // the interface's owner match.
    settings.machineName = Socket::localHostName();
    string why;
    ASSERT_EQ(MachineAuth::install(settings, why), 0) << why.c_str();
    const std::string me = Socket::localHostName().c_str();

    int error = 0;
    // The error comes back as a negative errno value, hence the sign change for strerror.
    auto c = Connection::open("127.0.0.1", site.regmgrPort, SOCK_STREAM, &error);
    ASSERT_NE(c, nullptr) << strerror(-error);
    standin::ReportClient client(std::move(c));
    ASSERT_TRUE(client.send(120, [&](ConnectionStream &s) {
        return standin::routeAdapterReport(s, me, {{"lo", "127.0.0.1", "255.0.0.0"}});
    }));
    ASSERT_TRUE(waitFor(site.log(), "@@@ SendAllAdaptersLocalTransaction from " + me));

    std::shared_ptr<DatagramGuard> guard = Connection::datagramGuard();
    ASSERT_TRUE(guard);
    // Seals the six marker bytes, "ZQ_HB" and its newline, anew at each call. EXPECT is used
    // because the fatal ASSERT forms need a function returning void, and this one returns the
    // datagram.
    auto signedBeat = [&] {
        std::vector<char> wire;
        string reason;
        EXPECT_EQ(guard->seal(std::vector<char>(HeartbeatIntake::kMarker, HeartbeatIntake::kMarker + 6), wire,
                              reason),
                  0);
        return std::string(wire.begin(), wire.end());
    };
    // A plain beat, and one signed by this machine from an interface that is not its own.
    ASSERT_TRUE(standin::sendDatagram("127.0.0.1", site.heartbeatPort, "ZQ_HB\n"));
    ASSERT_TRUE(waitFor(site.log(), "A heartbeat from 127.0.0.1 is refused:"));
    ASSERT_TRUE(standin::sendDatagram("127.0.0.9", site.heartbeatPort, signedBeat()));
    ASSERT_TRUE(waitFor(site.log(), "A heartbeat from 127.0.0.9 signed by " + me +
                                        " is not from that interface's machine; it is dropped."));
    // Read after both refusals have been logged, so it shows that neither beat brought an
    // interface up.
    EXPECT_EQ(countOf(site.log(), "Queuing machine"), 0);
    // Signed by the interface's machine: it comes up.
    ASSERT_TRUE(standin::sendDatagram("127.0.0.1", site.heartbeatPort, signedBeat()));
    EXPECT_TRUE(waitFor(site.log(), "Queuing machine " + me + ", ip addr 127.0.0.1"));
    // The installed authentication belongs to the whole process, so it is taken out again before
    // another test in the same program runs.
    MachineAuth::uninstall();
    regmgr->signal(SIGTERM);
    EXPECT_EQ(regmgr->exitCode(), 0);
}
}  // namespace
