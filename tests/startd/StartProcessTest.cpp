// Steps started through the real execution daemon: the job-queue stand-in
// sends JobStart, the daemon records the step in its status file and spawns
// the starter stand-in, which fetches its job with SendJobStep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "runtime/base/Log.h"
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

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class StartProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
    }

    std::unique_ptr<SiteProgram> startDaemon(const std::vector<string> &extraArgs = {}) {
        std::vector<string> argv{"Tarv_startd", "-f", "-c", site.comm().c_str()};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        // The log of a daemon before this one on the site goes.
        std::remove(site.log().c_str());
        auto daemon = site.start(TARV_STARTD, argv, site.daemonEnv());
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    std::string statusPath(const StartOrder &order) const {
        return site.execute() + "/job_status." + standin::stepIdOf(order);
    }

    StartdSite site;
};

TEST_F(StartProcess, AFreshStepIsRecordedAndItsStarterFetchesTheJob) {
    struct Case {
        const char *name;
        std::string extra;  // configuration lines
        std::string cOption;
    } cases[] = {
        {"without -C", "", ""},
        {"with -C", "STARTER_COREDUMP_DIR = /tmp/cores\n", " -C /tmp/cores"},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site.configure(c.extra);
        std::remove(site.starterEvents().c_str());
        auto daemon = startDaemon();
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job++;
        const std::string id = standin::stepIdOf(order);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << readFile(site.log());
        ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id)) << readFile(site.log());
        EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -p 211 -s " + id +
                                                                " -c " + site.comm() + c.cOption),
                  1)
            << readFile(site.starterEvents());
        EXPECT_EQ(standin::countLines(site.starterEvents(), "MP_CHECKPOINT"), 0);
        StatusFile status(string(site.execute().c_str()), string(id.c_str()));
        int64_t dispatched = 0;
        int pid = 0;
        EXPECT_EQ(status.restoreInt64(18, dispatched), 0);
        EXPECT_EQ(dispatched, order.dispatchTime);
        EXPECT_EQ(status.restoreInt(6, pid), 0);
        EXPECT_GT(pid, 1);
        // The starter ended without reporting: a recovery starter takes
        // the step up.
        EXPECT_TRUE(standin::waitForLines(site.log(), "Starter " + std::to_string(pid) +
                                                          " exited with status 0"));
        EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "argv Tarv_starter -r -p 211 -s " +
                                                                    id + " -c " + site.comm()));
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
}

TEST_F(StartProcess, AnswersToOrdersAndTheirEdges) {
    // The first step stays in the table while the other orders come.
    site.starterMode = "wait";
    auto daemon = startDaemon();
    StartOrder first;
    first.machine = ".";
    first.jobNumber = 10;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), first), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(first)))
        << readFile(site.starterEvents()) << readFile(site.log());

    struct Case {
        const char *name;
        StartOrder order;
        int answer;
        const char *line;  // logged once for the case, when set
    };
    auto order = [](int job, auto &&change) {
        StartOrder o;
        o.machine = ".";
        o.jobNumber = job;
        change(o);
        return o;
    };
    Case cases[] = {
        {"the same order again", first, 2,
         "Dispatch times for new request and already active step match"},
        {"another dispatch time", order(10, [](StartOrder &o) { o.dispatchTime = 2000; }), -1,
         "DO NOT match, start order is rejected."},
        {"no machine", order(11, [](StartOrder &o) { o.machine = ""; }), 0,
         "No machine found in the job."},
        {"another machine", order(12, [](StartOrder &o) { o.machine = "127.0.0.2"; }), 0,
         "Wrong machine \"127.0.0.2\" was found in the job."},
        {"no step", order(13, [](StartOrder &o) { o.noStep = true; }), 0,
         "JOB_START: The Job received has no steps."},
        {"a step id that names no file", order(14, [](StartOrder &o) { o.stepId = "../x"; }), 0,
         "cannot name a status file"},
        {"another job-queue daemon's step",
         order(15, [](StartOrder &o) { o.scheddHost = "127.0.0.2"; }), 0,
         "belongs to the job-queue daemon on 127.0.0.2"},
        {"a PVM job", order(16, [](StartOrder &o) { o.jobType = 2; }), 1,
         "is a PVM job. Version"},
        {"an NQS job", order(17, [](StartOrder &o) { o.jobType = 3; }), 1,
         "is an NQS job. Version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), c.order), c.answer)
            << readFile(site.log());
        if (c.line) {
            EXPECT_TRUE(standin::waitForLines(site.log(), c.line)) << readFile(site.log());
        }
    }
    // Rejected steps have no starter; nothing was stored for the refused ones.
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -p"), 1);
    EXPECT_FALSE(exists(site.execute() + "/job_status.localhost.11.0"));
    EXPECT_FALSE(exists(site.execute() + "/job_status.127.0.0.2.15.0"));
    EXPECT_EQ(standin::countLines(site.log(), "Job step localhost.16.0 is being rejected"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Job step localhost.17.0 is being rejected"), 1);
    // The next request is served.
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order(18, [](StartOrder &) {})), 1);
    // The shutdown ends the waiting starters.
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

TEST_F(StartProcess, ACheckpointableStepAndADrainedDaemon) {
    // The starter waits for the shutdown, so no recovery starter follows it.
    site.starterMode = "wait";
    {
        auto daemon = startDaemon();
        StartOrder order;
        order.machine = ".";
        order.checkpointable = true;
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
        ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(order)));
        EXPECT_EQ(standin::countLines(site.starterEvents(), "MP_CHECKPOINT=yes"), 1);
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
    std::remove(site.starterEvents().c_str());
    auto drained = startDaemon({"-d"});
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 2;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "JOB_START: Machine is Drained. Job refused."));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Startd machine suspended, drained or flushed."));
    EXPECT_FALSE(exists(site.starterEvents()));
}

TEST_F(StartProcess, AStarterThatCannotBeSpawnedRejectsTheStep) {
    site.useStarter(site.dir() + "/no-such-starter");
    site.configure();
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Can't spawn new Starter Process, Step"));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Startd unable to start Starter process."));
}

// SendJobStep is the step's own starter's: another local process asking
// for a running step's job is refused, and the next request is served.
TEST_F(StartProcess, OnlyTheStepsStarterGetsItsJob) {
    site.starterMode = "wait";
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id));
    int error = 0;
    auto c = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
    ASSERT_TRUE(c) << error;
    string stepId(id.c_str());
    c->encode();
    ASSERT_TRUE(Connection::writeHeader(*c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 88),
                                        210) &&
                c->route(stepId) && c->endofrecord(1));
    int answer = 0;
    c->decode();
    EXPECT_FALSE(c->skiprecord() && c->route(answer)) << "no answer, the connection is closed";
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not the starter of step " + id));
    StartOrder next;
    next.machine = ".";
    next.jobNumber = 2;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), next), 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

TEST_F(StartProcess, ShutdownWaitsForTheLastStarter) {
    site.starterMode = "wait";
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(order)));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    const std::string log = site.log();
    EXPECT_EQ(standin::countLines(log, "Attempt to shut down with 1 active starters."), 1);
    EXPECT_EQ(standin::countLines(log, "decrShutdownActiveCount cancelling wait now."), 1);
    EXPECT_EQ(standin::countLines(log, "Queued work completed. Exiting now."), 1);
    // Refused while shutting down is covered by the filter; a new order
    // after the exit finds nobody.
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), standin::kNoAnswer);
}
}  // namespace

namespace {
// A starter that ignores SIGTERM holds the shutdown for its 60 seconds;
// JobStart is refused meanwhile, and the daemon still ends with 0.
TEST_F(StartProcess, AStarterThatIgnoresSigtermHoldsTheShutdownSixtySeconds) {
    site.starterMode = "ignore";
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id));
    StatusFile status(string(site.execute().c_str()), string(id.c_str()));
    int pid = 0;
    ASSERT_EQ(status.restoreInt(6, pid), 0);
    ASSERT_GT(pid, 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    ASSERT_TRUE(standin::waitForLines(site.log(), "Attempt to shut down with 1 active starters. "
                                                  "Will wait up to 60 seconds."));
    StartOrder late;
    late.machine = ".";
    late.jobNumber = 2;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), late), standin::kNoAnswer);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Filter prevented transaction from executing."));
    EXPECT_EQ(daemon->exitCode(90000), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Shutting down with 1 active starters"), 1);
    EXPECT_FALSE(exists(site.execute() + "/job_status.localhost.2.0"));
    ::kill(pid, SIGKILL);
}
}  // namespace
