// The execution daemon's side of adapter liveness, as a real process: the
// real region manager's heartbeat map starts its beats, which keep its
// interface up until the daemon dies; maps from anyone else or in pieces
// change nothing; a new region manager announced by the master hears of
// the machine while the old one is told to stop watching; a silent region
// manager is reported to the local master; a starter's switch-table
// failure runs the error path once until a resume.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "lib/Vector.h"
#include "runtime/config/ZqAdapter.h"
#include "runtime/model/ZqMachine.h"
#include "runtime/net/AdapterHeartbeat.h"
#include "runtime/net/Connection.h"
#include "runtime/net/RouteFlag.h"
#include "testing/LogFileLines.h"
#include "testing/ManagerStandin.h"
#include "testing/ReservedPort.h"
#include "testing/StartdSite.h"

namespace {
using standin::SiteProgram;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using Body = std::function<bool(ConnectionStream &)>;

// This host ("localhost", 127.0.0.1) runs the execution daemon and manages
// region r1; 127.0.0.2 is another machine of the cluster.
class StartdRegion : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        for (const standin::ReservedPort &p : ports_) ASSERT_GT(p.port(), 0);
        configure("");
    }

    void configure(const std::string &extra, const std::string &adapters = "lo0") {
        site.configure("SPOOL = " + site.dir() + "\nREGION_MGR_LOG = " + regLog() +
                           "\nREGION_MGR_DEBUG = 0x20000120000\n"
                           "REGION_MGR_PORT = " + std::to_string(regmgrPort()) +
                           "\nMASTER_STREAM_PORT = " + std::to_string(masterPort()) +
                           "\nTARV_ADMIN = root\nMAIL_PROGRAM = /bin/sh " + site.dir() +
                           "/mail.sh\nPOLLING_FREQUENCY = 3600\n" + extra);
        site.write("mail.sh", "#!/bin/sh\ncat >> " + mail() + "\necho ==== >> " + mail() + "\n");
        site.write("Tarv_admin",
                   "localhost: type = machine\n    alias = $(HOST)\n    prestarted_starters = 0\n"
                   "    region = r1\n    adapter_stanzas = " + adapters + "\n"
                   "lo0: type = adapter\n    interface_name = lo\n    interface_address = 127.0.0.1\n"
                   "    interface_netmask = 255.0.0.0\n"
                   "sw0: type = adapter\n    adapter_type = switch\n    interface_name = sw0\n"
                   "127.0.0.1: type = machine\n127.0.0.2: type = machine\n"
                   "r1: type = region\n    region_mgr_list = localhost 127.0.0.2\n"
                   "    heartbeat_interval = 1\n    heartbeat_retries = 3\n"
                   "    heartbeat_port = " + std::to_string(heartbeatPort()) + "\n");
    }

    std::unique_ptr<SiteProgram> startRegMgr() {
        auto p = site.start(TARV_REGION_MGR, {"Tarv_region_mgr", "-f"}, site.daemonEnv());
        EXPECT_TRUE(waitFor(regLog(), "Listening on stream port " + std::to_string(regmgrPort())))
            << readFile(regLog());
        return p;
    }
    std::unique_ptr<SiteProgram> startStartd() {
        auto p = site.start(TARV_STARTD);
        EXPECT_TRUE(waitFor(site.log(), "Listening on stream port")) << readFile(site.log());
        return p;
    }

    // One request from address (or the master's Unix socket when empty);
    // with reply, the answer's first int.
    bool send(const std::string &from, int source, int number, const Body &body,
              int *reply = nullptr) {
        int error = 0;
        std::unique_ptr<ConnectionStream> c =
            from.empty() ? Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error)
                         : standin::connectFrom(from.c_str(), "127.0.0.1", site.streamPort(), &error);
        if (!c) return false;
        c->encode();
        if (!Connection::writeHeader(*c, RouteFlag::make(source, ZQ_ROUTE_STARTD, number), 210) ||
            (body && !body(*c)) || !c->endofrecord(1))
            return false;
        c->decode();
        if (reply) return c->skiprecord() && c->route(*reply);
        ::shutdown(c->get_fd(), SHUT_WR);
        char byte;
        while (read(c->get_fd(), &byte, 1) > 0) {
        }
        return true;
    }

    std::string regLog() const { return site.dir() + "/RegLog"; }
    std::string mail() const { return site.dir() + "/mail"; }
    int regmgrPort() const { return ports_[0].port(); }
    int heartbeatPort() const { return ports_[1].port(); }
    int masterPort() const { return ports_[2].port(); }

    standin::StartdSite site{"startd-region"};

  private:
    standin::ReservedPort ports_[3];
};

Body mapBody(int port, int interval, const std::vector<std::pair<std::string, std::string>> &pairs) {
    return [=](ConnectionStream &c) {
        ZqAdapterHeartbeat map;
        map.port = port;
        map.interval = interval;
        map.pairs = pairs;
        return map.route(c) != 0;
    };
}

Body nameBody(const char *host) {
    return [host](ConnectionStream &c) {
        string text(host);
        return c.route(text) != 0;
    };
}

// A region manager's answer to SendAllAdapters: the report read into a
// machine that already holds a job-queue daemon state of 5, recorded as
// "adapters <count> <first address> schedd <state>".
standin::Answer adapterReport(const std::string &events) {
    return [events](ConnectionStream &c, int number) {
        if (number != 120) return standin::readToEnd(c);
        c.decode();
        ZqMachine m("localhost");
        m.set_schedd_state(5);
        Element *e = &m;
        if (!c.route(e)) return false;
        ZqAdapter *first = m.adapters().first();
        standin::record(events, "adapters " + std::to_string(m.adapters().count()) + " " +
                                    (first ? first->interfaceAddress().c_str() : "none") +
                                    " schedd " + std::to_string(m.schedd_state()));
        return standin::readToEnd(c);
    };
}

// A UDP socket of the test on 127.0.0.1; its port, or -1.
class BeatCatcher {
  public:
    BeatCatcher() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port_ = ntohs(a.sin_port);
        timeval t{20, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    }
    ~BeatCatcher() {
        if (fd_ >= 0) close(fd_);
    }
    int port() const { return port_; }
    // The next datagram and its source address; false when none came.
    bool next(std::string &bytes, std::string &from) {
        char buffer[4096];
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const ssize_t got = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&a), &n);
        if (got < 0) return false;
        bytes.assign(buffer, static_cast<size_t>(got));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        from = text;
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = -1;
};

TEST_F(StartdRegion, TheRegionManagersMapStartsBeatsThatKeepTheInterfaceUpUntilTheDaemonDies) {
    auto regmgr = startRegMgr();
    auto startd = startStartd();
    // The adapter list reaches the region manager, whose map comes back.
    ASSERT_TRUE(waitFor(regLog(), "@@@ SendAllAdaptersLocalTransaction from ")) << readFile(regLog());
    ASSERT_TRUE(waitFor(site.log(), "HB: Decoded AdapterHeartbeatInboundTransaction"))
        << readFile(site.log());
    EXPECT_TRUE(waitFor(site.log(), "HB:   127.0.0.1 -> 127.0.0.1")) << readFile(regLog());
    // A real beat brings the interface up.
    ASSERT_TRUE(waitFor(regLog(), ", ip addr 127.0.0.1, hb time")) << readFile(regLog());
    // Several status passes later the beats still keep it up.
    const int passes = countOf(regLog(), "HB: Checking status of 127.0.0.1.");
    ASSERT_TRUE(waitFor(regLog(), "HB: Checking status of 127.0.0.1.", passes + 8));
    EXPECT_EQ(countOf(regLog(), "to HB_DOWN state"), 0) << readFile(regLog());
    EXPECT_EQ(countOf(regLog(), "missed heartbeat; missed 3"), 0);

    // Without the daemon no beat comes: the machine goes down.
    ASSERT_TRUE(startd->killHard(20000));
    EXPECT_TRUE(waitFor(regLog(), "to HB_DOWN state")) << readFile(regLog());
    regmgr->signal(SIGTERM);
    EXPECT_EQ(regmgr->exitCode(20000), 0);
}

TEST_F(StartdRegion, OnlyAWholeMapFromTheRegionManagerStartsBeatsFromThePairedInterface) {
    auto startd = startStartd();
    BeatCatcher catcher;
    ASSERT_GT(catcher.port(), 0);
    const auto pairs = std::vector<std::pair<std::string, std::string>>{{"127.0.0.1", "127.0.0.1"}};
    struct Case {
        const char *what, *from;
        Body body;
        const char *line;
    } refused[] = {
        {"another machine", "127.0.0.2", mapBody(catcher.port(), 1, pairs),
         "HB: 127.0.0.2 is not this machine's region manager; the request is refused."},
        {"a cut map", "127.0.0.1",
         [](ConnectionStream &c) {
             int port = 1, interval = 1, count = 3;
             string one("127.0.0.1");
             return c.route(port) && c.route(interval) && c.route(count) && c.route(one);
         },
         "HB: Error while decoding AdapterHeartbeatInboundTransaction"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.what);
        const int before = countOf(site.log(), c.line);
        ASSERT_TRUE(send(c.from, ZQ_ROUTE_REGMGR, 190, c.body));
        EXPECT_TRUE(waitFor(site.log(), c.line, before + 1)) << readFile(site.log());
    }
    EXPECT_EQ(countOf(site.log(), "HB: Starting AdapterheartbeatTimer"), 0);

    // The region manager's map: answered 0, and beats leave from the paired address.
    int ack = -1;
    ASSERT_TRUE(send("127.0.0.1", ZQ_ROUTE_REGMGR, 190, mapBody(catcher.port(), 1, pairs), &ack));
    EXPECT_EQ(ack, 0);
    for (int beat = 0; beat < 2; ++beat) {
        std::string bytes, from;
        ASSERT_TRUE(catcher.next(bytes, from)) << readFile(site.log());
        EXPECT_EQ(bytes, std::string(HeartbeatDatagram::kMarker));
        EXPECT_EQ(from, "127.0.0.1");
    }
}

TEST_F(StartdRegion, ANewRegionManagerHearsOfTheMachineAndTheOldOneStopsWatchingIt) {
    // Two region-manager machines on one port: this one and 127.0.0.2.
    const std::string first = site.dir() + "/regmgr1-events", second = site.dir() + "/regmgr2-events";
    standin::BackgroundListener one("127.0.0.1", {"regmgr", regmgrPort(), adapterReport(first)}, first);
    standin::BackgroundListener two("127.0.0.2", {"regmgr", regmgrPort(), nullptr}, second);
    ASSERT_TRUE(one.listening() && two.listening());
    auto startd = startStartd();
    ASSERT_TRUE(waitFor(first, "regmgr 120")) << readFile(site.log());
    // The report is the adapter list; what the manager keeps from others stays.
    EXPECT_TRUE(waitFor(first, "adapters 1 127.0.0.1 schedd 5")) << readFile(first);

    // The current one named again: it hears of the machine, no one is told to stop.
    ASSERT_TRUE(send("", ZQ_ROUTE_MASTER, 189, nameBody("localhost")));
    ASSERT_TRUE(waitFor(site.log(), "REGION_MGR_NOTIFY: Received new region manager localhost."));
    ASSERT_TRUE(waitFor(first, "regmgr 120", 2));
    // A notice from another machine changes nothing.
    ASSERT_TRUE(send("127.0.0.2", ZQ_ROUTE_MASTER, 189, nameBody("127.0.0.2")));
    ASSERT_TRUE(waitFor(site.log(), "is not this machine's master"));

    ASSERT_TRUE(send("", ZQ_ROUTE_MASTER, 189, nameBody("127.0.0.2")));
    EXPECT_TRUE(waitFor(first, "regmgr 201")) << readFile(site.log());
    EXPECT_TRUE(waitFor(second, "regmgr 120")) << readFile(site.log());
    EXPECT_EQ(countOf(first, "regmgr 120"), 2);
    EXPECT_EQ(countOf(second, "regmgr 201"), 0);
    // Maps come from the new one only.
    ASSERT_TRUE(send("127.0.0.1", ZQ_ROUTE_REGMGR, 190, mapBody(heartbeatPort(), 1, {})));
    EXPECT_TRUE(waitFor(site.log(), "HB: localhost is not this machine's region manager"))
        << readFile(site.log());
    int ack = -1;
    ASSERT_TRUE(send("127.0.0.2", ZQ_ROUTE_REGMGR, 190, mapBody(heartbeatPort(), 1, {}), &ack));
    EXPECT_EQ(ack, 0);
}

TEST_F(StartdRegion, ASilentRegionManagerIsReportedToTheLocalMaster) {
    if (!standin::localHostNameIsLoopback()) GTEST_SKIP() << "this host's name does not lead to 127.0.0.1";
    const std::string events = site.dir() + "/master-events";
    standin::BackgroundListener master("127.0.0.1",
                                       {"master", masterPort(), standin::recordNameAnswer(events)},
                                       events);
    ASSERT_TRUE(master.listening());
    // No region manager runs: each reconfiguration's adapter list fails to
    // reach it, and past the region's time-out (1 s × 3) the master hears.
    auto startd = startStartd();
    for (int i = 0; i < 60 && countOf(events, "master 197") == 0; ++i) {
        startd->signal(SIGHUP);
        usleep(500 * 1000);
    }
    EXPECT_TRUE(waitFor(events, "master 197")) << readFile(site.log());
    EXPECT_TRUE(waitFor(events, "name localhost"));
    EXPECT_GE(countOf(site.log(), "regmgrRecovery: Region Manager \"localhost\" timed out after"), 1);
}

Body switchFailure(const char *adapter, std::vector<int> windows) {
    return [adapter, windows](ConnectionStream &c) {
        string name(adapter);
        Vector<int> ids;
        for (int w : windows) ids.insert(w);
        return c.route(name) && c.route(ids);
    };
}

TEST_F(StartdRegion, ASwitchTableFailureMailsRunsTheActionAndDrainsOnceUntilResumed) {
    site.write("action.sh", "#!/bin/sh\necho \"$# $1 $2 ${HOME:-nohome}\" >> " + site.dir() + "/actions\n");
    ASSERT_EQ(chmod((site.dir() + "/action.sh").c_str(), 0755), 0);
    configure("ACTION_ON_SWITCH_TABLE_ERROR = " + site.dir() + "/action.sh first 'second\n"
              "DRAIN_ON_SWITCH_TABLE_ERROR = true\n",
              "lo0 sw0");
    auto startd = startStartd();
    const std::string actions = site.dir() + "/actions";
    struct Case {
        const char *what;
        Body body;
        const char *line;
    } nothing[] = {
        {"garbage", [](ConnectionStream &c) { int junk = 7; return c.route(junk) != 0; },
         "SWITCHTABLEFAILURE: Cannot receive SwitchTableFailureInboundTransaction data"},
        {"an unknown adapter", switchFailure("nosuch", {1}),
         "Received Switch Table error ( adapter nosuch, windows 1 ) from starter."},
        {"an adapter that is not a switch adapter", switchFailure("lo0", {2, 3}),
         "Received Switch Table error ( adapter lo0, windows 2 3 ) from starter."},
    };
    for (const Case &c : nothing) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(send("", ZQ_ROUTE_STARTER, 92, c.body));
        EXPECT_TRUE(waitFor(site.log(), c.line)) << readFile(site.log());
    }
    // From another machine it is not even read.
    ASSERT_TRUE(send("127.0.0.2", ZQ_ROUTE_STARTER, 92, switchFailure("sw0", {4})));
    EXPECT_TRUE(waitFor(site.log(), "SWITCHTABLEFAILURE: Refused"));

    int ack = -1;
    ASSERT_TRUE(send("", ZQ_ROUTE_STARTER, 92, switchFailure("sw0", {4, 5}), &ack));
    EXPECT_EQ(ack, 0);
    ASSERT_TRUE(waitFor(site.log(), "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.")) << readFile(site.log());
    ASSERT_TRUE(waitFor(mail(), "Error unloading the switch table on \"localhost\""));
    EXPECT_EQ(countOf(mail(), "is being drained."), 1);
    EXPECT_EQ(countOf(mail(), "zqrctl -h <host> resume startd"), 1);
    // The command's words are its arguments, with no shell and no inherited environment.
    ASSERT_TRUE(waitFor(actions, "2 first 'second nohome")) << readFile(actions);
    EXPECT_EQ(countOf(site.log(), "Got DRAIN command due to switch table unload error."), 1);

    // A second failure while the first is handled does nothing more.
    ASSERT_TRUE(send("", ZQ_ROUTE_STARTER, 92, switchFailure("sw0", {6}), &ack));
    ASSERT_TRUE(waitFor(site.log(), "windows 6 ) from starter."));
    // A resume, then the next failure does it all again.
    ASSERT_TRUE(send("", ZQ_ROUTE_MASTER, 46, nullptr));
    ASSERT_TRUE(waitFor(site.log(), "Got RESUME command."));
    EXPECT_EQ(countOf(mail(), "Error unloading the switch table"), 1);
    EXPECT_EQ(countOf(actions, "first"), 1);
    ASSERT_TRUE(send("", ZQ_ROUTE_STARTER, 92, switchFailure("sw0", {7}), &ack));
    EXPECT_TRUE(waitFor(mail(), "Error unloading the switch table", 2));
    EXPECT_TRUE(waitFor(actions, "first", 2));
    EXPECT_TRUE(waitFor(site.log(), "STARTD_DRAINED_ON_SWITCH_TABLE_ERROR.", 2));

    // The adapter leaves the configuration: the daemon drained for it resumes.
    configure("DRAIN_ON_SWITCH_TABLE_ERROR = true\n", "lo0");
    startd->signal(SIGHUP);
    EXPECT_TRUE(waitFor(site.log(), "Got RESUME command.", 2)) << readFile(site.log());
}
}  // namespace
