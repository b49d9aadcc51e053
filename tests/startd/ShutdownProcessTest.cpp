// The execution daemon's shutdown while its peers fail it: the job-queue
// daemon and the managers stalled (they take connections and never
// answer), trickling a reply that never ends, or down, with a step's
// reports still to go and connections left mid-request on the listeners.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testing/ConnectionFlood.h"
#include "testing/JobStartStandin.h"
#include "testing/SilentPeer.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using standin::SilentPeer;
using standin::SiteProgram;
using standin::StartdSite;
using standin::StartOrder;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

enum class Peer { Stalled, Trickling, Down };

std::unique_ptr<SilentPeer> peerOn(int port, Peer how) {
    if (how == Peer::Down) return nullptr;
    return std::make_unique<SilentPeer>(
        "127.0.0.1", port, how == Peer::Stalled ? SilentPeer::Stalled : SilentPeer::Trickling);
}

class StartdShutdownProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
    }

    std::unique_ptr<SiteProgram> startDaemon() {
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                                 site.daemonEnv());
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    std::string startStep(int job, const std::string &script) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << readFile(site.log());
        return id;
    }

    StartdSite site;
};

// A step that ended and one still running while the job-queue daemon and
// the managers fail the daemon, with connections left mid-request on both
// stream listeners: SIGTERM ends it. A hang check, repeated: the bound is
// far above any end (each peer holds it for one last attempt at most).
TEST_F(StartdShutdownProcess, SigtermEndsTheDaemonWhileItsPeersFailIt) {
    struct Case {
        const char *name;
        Peer schedd, managers;
    } cases[] = {
        {"all stalled", Peer::Stalled, Peer::Stalled},
        {"all trickling", Peer::Trickling, Peer::Trickling},
        {"all down", Peer::Down, Peer::Down},
        {"job-queue daemon stalled, managers down", Peer::Stalled, Peer::Down},
        {"job-queue daemon down, managers trickling", Peer::Down, Peer::Trickling},
        {"all stalled, again", Peer::Stalled, Peer::Stalled},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto schedd = peerOn(site.scheddPort(), c.schedd);
        auto negotiator = peerOn(site.negotiatorPort(), c.managers);
        auto collector = peerOn(site.collectorPort(), c.managers);
        auto resmgr = peerOn(site.resmgrPort(), c.managers);
        std::remove(site.starterEvents().c_str());
        auto daemon = startDaemon();
        const std::string ended =
            startStep(job++, "state 2\nstate 3\nstate 4\nstate 11\nexit 0\n");
        const std::string running =
            startStep(job++, "state 2\nstate 3\nstate 4\nwait\nstate 11\nexit 0\n");
        // The first step's end and the second one's run are queued to the
        // job-queue daemon, which does not take them.
        ASSERT_TRUE(standin::waitForLines(site.log(), "Job " + ended + " Status = COMPLETED"))
            << readFile(site.log());
        ASSERT_TRUE(standin::waitForLines(site.log(), "Job " + running + " Status = RUNNING"))
            << readFile(site.log());
        if (schedd) {
            ASSERT_GT(schedd->accepted(), 0);
        }
        standin::ConnectionFlood flood;
        for (int number : {3, 63, 89}) flood.open(site.streamPort(), site.unixPath(), number, 4);
        flood.startTrickling();
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << readFile(site.log());
        if (daemon->exitCode(0) == -1) daemon->killHard(kWaitMs);
    }
}

// A step's end that a stalled job-queue daemon did not take before the
// shutdown is not lost: it waits in the terminated directory and goes at
// the next start.
TEST_F(StartdShutdownProcess, AnEndNotTakenBeforeTheShutdownGoesAtTheNextStart) {
    std::string ended;
    {
        SilentPeer stalled("127.0.0.1", site.scheddPort(), SilentPeer::Stalled);
        auto daemon = startDaemon();
        ended = startStep(1, "state 2\nstate 3\nstate 4\nstate 11\nexit 0\n");
        ASSERT_TRUE(standin::waitForLines(site.log(), "Job " + ended + " Status = COMPLETED"))
            << readFile(site.log());
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        ASSERT_EQ(daemon->exitCode(kWaitMs), 0) << readFile(site.log());
    }
    const std::string events = site.dir() + "/schedd-events";
    EXPECT_EQ(standin::countLines(events, "63 " + ended), 0);
    standin::StatusSink sink(site.scheddPort(), events);
    ASSERT_TRUE(sink.listening());
    auto daemon = startDaemon();
    EXPECT_TRUE(standin::waitForLines(events, "63 " + ended + " COMPLETED ack 1"))
        << readFile(site.log());
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}
}  // namespace
