// The prestarted starter pool of the real execution daemon: starter
// stand-ins spawned without a step announce themselves with
// AvailableStarter (129), get SIGHUP at a reconfiguration, are cut back to
// the pool's target and end with the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"

namespace {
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

// The pids of the pool stand-ins that announced themselves.
std::vector<int> announcedPids(const std::string &events) {
    std::vector<int> pids;
    std::istringstream in(readFile(events));
    std::string line;
    while (std::getline(in, line)) {
        int pid = 0;
        if (std::sscanf(line.c_str(), "pool %d announced", &pid) == 1 &&
            line.find("announced") != std::string::npos)
            pids.push_back(pid);
    }
    return pids;
}

// Gone, or a zombie nobody reaped yet: the process no longer runs.
bool ended(int pid) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        if (stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0))
            return true;
        usleep(10000);
    }
    return false;
}

// AvailableStarter from this test process, claiming pid.
void announce(const StartdSite &site, int pid) {
    int error = 0;
    auto c = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
    ASSERT_TRUE(c) << error;
    c->encode();
    ASSERT_TRUE(
        Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 129), 210) &&
        c->route(pid) && c->endofrecord(1));
}

class PoolProcess : public ::testing::Test {
  protected:
    // The daemon has taken count announcements: a stand-in records its
    // own once it is sent, and AvailableStarter is not answered, so a start
    // order sent on that record alone may come first and spawn a starter.
    bool poolTook(int count) {
        if (standin::waitForLines(site.starterEvents(), "announced", count) &&
            standin::waitForLines(site.log(), "Transaction 129 ended with status 1.", count))
            return true;
        ADD_FAILURE() << "starter events:\n" << readFile(site.starterEvents());
        return false;
    }

    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.starterMode = "wait";
    }

    std::unique_ptr<SiteProgram> startDaemon(const std::string &machineLines) {
        site.configure("", machineLines);
        std::remove(site.log().c_str());
        std::remove(site.starterEvents().c_str());
        auto daemon = site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()},
                                 site.daemonEnv());
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    StartdSite site{"startd-pool"};
};

// The pool fills to its size with starters in the pool form; each one
// announces itself, gets SIGHUP once at a reconfiguration, and ends with
// the daemon, which does not wait for idle pool starters.
TEST_F(PoolProcess, PoolStartersAnnounceThemselvesAndEndWithTheDaemon) {
    auto daemon = startDaemon("    prestarted_starters = 2\n    max_starters = 4\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(standin::waitForLines(events, "announced", 2)) << readFile(site.log());
    EXPECT_EQ(standin::countLines(events, "argv Tarv_starter -p 211 -c " + site.comm()), 2)
        << readFile(events);
    EXPECT_EQ(standin::countLines(events, "MP_CHECKPOINT=yes"), 2);
    EXPECT_EQ(standin::countLines(site.log(), "Starter process is started."), 2);
    std::vector<int> pool = announcedPids(events);
    ASSERT_EQ(pool.size(), 2u);

    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    ASSERT_TRUE(standin::waitForLines(events, "SIGHUP", 2)) << readFile(site.log());
    for (int pid : pool)
        EXPECT_EQ(standin::countLines(events, "pool " + std::to_string(pid) + " SIGHUP"), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "POST_RECONFIG event is posted."));

    // An announcement is the announcing process's own, and of a starter
    // of the pool.
    announce(site, pool[0]);
    EXPECT_TRUE(
        standin::waitForLines(site.log(), "cannot announce starter " + std::to_string(pool[0])));
    announce(site, static_cast<int>(getpid()));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Starter(pid = " + std::to_string(getpid()) +
                                                      ") is not found in spawned_prestarters "
                                                      "list."));

    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_EQ(standin::countLines(
                  site.log(), "cleanPrestarters is called to kill all idle Prestarted Starters."),
              1);
    EXPECT_EQ(standin::countLines(site.log(), "Attempt to shut down with"), 0)
        << "idle pool starters are no step work";
    for (int pid : pool) EXPECT_TRUE(ended(pid)) << pid;
}

// A reconfiguration that lowers the pool's size kills the excess and sends
// SIGHUP once to the starter that stays. (Which of two starters announcing
// at the same moment the daemon took last is its own order, not the
// stand-ins' event order, so the test reads the one killed off the log.)
TEST_F(PoolProcess, AReconfigurationCutsThePoolToItsNewSize) {
    auto daemon = startDaemon("    prestarted_starters = 2\n    max_starters = 4\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(standin::waitForLines(events, "announced", 2)) << readFile(site.log());
    std::vector<int> pool = announcedPids(events);
    ASSERT_EQ(pool.size(), 2u);
    site.configure("", "    prestarted_starters = 1\n    max_starters = 4\n");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    const std::string killed = "The excess pre started starter( Pid = ";
    ASSERT_TRUE(standin::waitForLines(site.log(), killed)) << readFile(site.log());
    const std::string log = readFile(site.log());
    const int gone = std::stoi(log.substr(log.find(killed) + killed.size()));
    ASSERT_TRUE(gone == pool[0] || gone == pool[1]) << gone;
    const int stays = gone == pool[0] ? pool[1] : pool[0];
    EXPECT_NE(log.find(killed + std::to_string(gone) + ") is killed."), std::string::npos);
    EXPECT_TRUE(ended(gone));
    EXPECT_TRUE(standin::waitForLines(events, "pool " + std::to_string(stays) + " SIGHUP"));
    EXPECT_EQ(standin::countLines(events, "SIGHUP"), 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Starter process is started."), 2);
    EXPECT_TRUE(ended(stays));
}

// A step start takes the announced pool starter instead of spawning one,
// hands it the job with JobStep, and the pool is filled again; the step's
// starter is step work the shutdown waits for.
TEST_F(PoolProcess, AStepTakesThePoolStarterAndThePoolRefills) {
    auto daemon = startDaemon("    prestarted_starters = 1\n    max_starters = 4\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(poolTook(1)) << readFile(site.log());
    std::vector<int> pool = announcedPids(events);
    ASSERT_EQ(pool.size(), 1u);
    StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    EXPECT_TRUE(standin::waitForLines(events, "pool " + std::to_string(pool[0]) + " job " + id))
        << readFile(events) << readFile(site.log());
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "Starting. Starter process id = " + std::to_string(pool[0])));
    EXPECT_EQ(standin::countLines(events, " -s "), 0) << "no starter was spawned for the step";
    ASSERT_TRUE(standin::waitForLines(events, "announced", 2)) << "the pool is filled again";
    StatusFile status(string(site.execute().c_str()), string(id.c_str()));
    int pid = 0;
    EXPECT_EQ(status.restoreInt(6, pid), 0);
    EXPECT_EQ(pid, pool[0]);

    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Attempt to shut down with 1 active starters."), 1);
    EXPECT_TRUE(ended(pool[0]));
}

// A full pool at the machine's maximum fed its size in steps at once:
// each step gets a pool starter of its own, none of them is killed as
// excess on the way (a step counted in use before it had taken its starter
// made the pool look one too large) and no starter is spawned.
TEST_F(PoolProcess, APoolAtTheMaximumServesAsManyStepsAtOnceWithoutSpawning) {
    constexpr int kSteps = 24;
    const std::string size = std::to_string(kSteps);
    auto daemon = startDaemon("    prestarted_starters = " + size + "\n    max_starters = " +
                              size + "\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(poolTook(kSteps)) << readFile(site.log());
    std::atomic<int> next{1}, accepted{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 8; ++t)
        senders.emplace_back([&] {
            for (int job; (job = next.fetch_add(1)) <= kSteps;) {
                StartOrder order;
                order.machine = ".";
                order.jobNumber = job;
                if (standin::sendJobStart(site.streamPort(), order) == 1) ++accepted;
            }
        });
    for (std::thread &t : senders) t.join();
    ASSERT_EQ(accepted.load(), kSteps);
    ASSERT_TRUE(standin::waitForLines(events, "job ", kSteps)) << readFile(events);
    for (int job = 1; job <= kSteps; ++job) {
        StartOrder order;
        order.jobNumber = job;
        EXPECT_EQ(standin::countLines(events, "job " + standin::stepIdOf(order)), 1) << job;
    }
    EXPECT_EQ(standin::countLines(events, " -s "), 0) << readFile(events);
    EXPECT_EQ(standin::countLines(site.log(), "The excess pre started starter"), 0);
    EXPECT_EQ(standin::countLines(site.log(), "GETSTARTER: NO Pre Started Starter found."), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Starter process is started."), kSteps);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// A step refused after it entered the table (a job type this machine does
// not run) leaves the pool starter it got: the next step takes that one.
TEST_F(PoolProcess, ARefusedStepLeavesItsPoolStarterToTheNextStep) {
    auto daemon = startDaemon("    prestarted_starters = 1\n    max_starters = 4\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(poolTook(1)) << readFile(site.log());
    std::vector<int> pool = announcedPids(events);
    ASSERT_EQ(pool.size(), 1u);
    StartOrder pvm;
    pvm.machine = ".";
    pvm.jobType = 2;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), pvm), 1);
    // The rejection is logged after the starter went back to the pool.
    ASSERT_TRUE(standin::waitForLines(site.log(), "is being rejected")) << readFile(site.log());
    StartOrder next;
    next.machine = ".";
    next.jobNumber = 2;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), next), 1);
    EXPECT_TRUE(standin::waitForLines(
        events, "pool " + std::to_string(pool[0]) + " job " + standin::stepIdOf(next)))
        << readFile(events) << readFile(site.log());
    EXPECT_EQ(standin::countLines(events, " -s "), 0) << readFile(events);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// With the machine's starters all in use the pool stays empty; when the
// step ends (after its recovery starter) its starter is free again and the
// pool fills.
TEST_F(PoolProcess, APoolAtTheMaximumFillsWhenAStepEnds) {
    site.starterMode = "exit";  // a pool starter ends once it has its job
    auto daemon = startDaemon("    prestarted_starters = 1\n    max_starters = 1\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(poolTook(1)) << readFile(site.log());
    StartOrder order;
    order.machine = ".";
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Starters in use(1)")) << readFile(site.log());
    // Its starter ends without reporting: a recovery starter takes the step
    // up, and the step ends with that one.
    const std::string id = standin::stepIdOf(order);
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "JOB_RECOVERY: Step " + id + ": Starting in recover mode."))
        << readFile(site.log());
    EXPECT_TRUE(standin::waitForLines(site.log(), "JOB_STATUS: Job " + id + " Status = REJECTED"))
        << readFile(site.log());
    EXPECT_TRUE(standin::waitForLines(events, "announced", 2)) << readFile(site.log());
    // The daemon logs a start after the spawn, which the starter's own
    // announcement can come before.
    EXPECT_TRUE(standin::waitForLines(site.log(), "Starter process is started.", 2));
    EXPECT_EQ(standin::countLines(site.log(), "Starter process is started."), 2);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// More starters in use than a re-read configuration allows: the pool's
// target stops at none (the announced starter goes, none is spawned) and
// steps are still started.
TEST_F(PoolProcess, StartersInUseAboveTheMaximumEmptyThePool) {
    auto daemon = startDaemon("    prestarted_starters = 1\n    max_starters = 3\n");
    const std::string events = site.starterEvents();
    ASSERT_TRUE(poolTook(1)) << readFile(site.log());
    for (int job = 1; job <= 2; ++job) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
        ASSERT_TRUE(poolTook(job + 1)) << readFile(site.log());
    }
    std::vector<int> pool = announcedPids(events);
    ASSERT_EQ(pool.size(), 3u);
    site.configure("", "    prestarted_starters = 1\n    max_starters = 1\n");
    ASSERT_EQ(daemon->signal(SIGHUP), 0);
    EXPECT_TRUE(standin::waitForLines(site.log(),
                                      "The excess pre started starter( Pid = " +
                                          std::to_string(pool[2]) + ") is killed."))
        << readFile(site.log());
    EXPECT_TRUE(ended(pool[2]));
    EXPECT_TRUE(standin::waitForLines(site.log(), "The max_starters(1), dstg_max_starters(0), "
                                                  "Starters in use(2)"));
    StartOrder third;
    third.machine = ".";
    third.jobNumber = 3;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), third), 1);
    EXPECT_TRUE(standin::waitForLines(events, "job " + standin::stepIdOf(third)))
        << readFile(site.log());
    EXPECT_EQ(standin::countLines(events, " -s "), 1) << "the third step's starter is spawned";
    EXPECT_EQ(standin::countLines(site.log(), "Starter process is started."), 3);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// A pool starter that never takes JobStep: the job is tried four times,
// then given up.
TEST_F(PoolProcess, JobStepIsTriedFourTimes) {
    site.starterMode = "deaf";
    auto daemon = startDaemon("    prestarted_starters = 1\n    max_starters = 4\n");
    ASSERT_TRUE(poolTook(1)) << readFile(site.log());
    StartOrder order;
    order.machine = ".";
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.log(),
                                      "JobStep outbound transaction failed, "
                                      "retry_count=4."))
        << readFile(site.log());
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    EXPECT_EQ(standin::countLines(site.log(), "JobStep outbound transaction failed, retry_count="),
              4);
}
}  // namespace

namespace {
bool runs(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, name, state;
    // A killed process not yet reaped by its new parent runs no more.
    return stat >> pidText >> name >> state && state != "Z";
}

// A pool starter left by a daemon that could not end it (killed) ends with
// the test's site, so that it holds nothing of the test run (its output)
// once the test is over.
TEST(PoolSite, APoolStarterLeftByAKilledDaemonEndsWithTheSite) {
    int starter = 0;
    {
        auto site = std::make_unique<StartdSite>("startd-pool-left");
        ASSERT_TRUE(site->ready());
        site->useStarter(STARTER_STANDIN);
        site->starterMode = "deaf";
        site->configure("", "    prestarted_starters = 1\n    max_starters = 4\n");
        auto daemon = site->start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site->comm().c_str()},
                                  site->daemonEnv());
        ASSERT_TRUE(standin::waitForLines(site->starterEvents(), "announced"))
            << readFile(site->log());
        const std::string events = readFile(site->starterEvents());
        std::istringstream line(events.substr(events.find("pool ")));
        std::string word;
        ASSERT_TRUE(line >> word >> starter);
        ASSERT_EQ(daemon->signal(SIGKILL), 0);
        EXPECT_NE(daemon->exitCode(kWaitMs), -1);
        EXPECT_TRUE(runs(starter));
    }
    for (long waited = 0; runs(starter) && waited < kWaitMs; waited += 10) usleep(10000);
    EXPECT_FALSE(runs(starter));
}
}  // namespace
