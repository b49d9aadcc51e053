// Steps started through the real execution daemon: the job-queue stand-in
// sends JobStart, the daemon records the step in its status file and spawns
// the starter stand-in, which fetches its job with SendJobStep.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/model/Status.h"
#include "runtime/security/test/SecurityTestUsers.h"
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

// Whether the file is there within the wait (another thread moves it).
bool waitExists(const std::string &path) {
    for (long waited = 0; waited < kWaitMs && !exists(path); waited += 10) usleep(10000);
    return exists(path);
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
        // The starter ends at once, so the step may have ended and its
        // file moved to the terminated directory by now.
        StatusFile live(string(site.execute().c_str()), string(id.c_str()));
        StatusFile ended(string((site.execute() + "/terminated").c_str()), string(id.c_str()));
        int64_t dispatched = 0;
        int pid = 0;
        EXPECT_TRUE(live.restoreInt64(18, dispatched) == 0 ||
                    ended.restoreInt64(18, dispatched) == 0);
        EXPECT_EQ(dispatched, order.dispatchTime);
        EXPECT_TRUE(live.restoreInt(6, pid) == 0 || ended.restoreInt(6, pid) == 0);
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
    // With lock tracing: a rejection takes the status lock, then the step lock.
    site.configure("STARTD_DEBUG = 0x1200a8\n");
    auto daemon = startDaemon();
    StartOrder first;
    first.machine = ".";
    first.jobNumber = 10;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), first), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(first)))
        << readFile(site.starterEvents()) << readFile(site.log());
    // This machine's status of the step is kept in the file too.
    Status kept;
    EXPECT_EQ(StatusFile(site.execute().c_str(), standin::stepIdOf(first).c_str())
                  .restoreElement(StatusFile::kStatusItem, kept),
              0);
    EXPECT_EQ(kept.state(), Status::STATUS_PENDING);
    // Its start time was written with the starter, at launch.
    EXPECT_GT(kept.startTime(), 0);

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
    // The rejection follows the answer, and reaches the step's file.
    EXPECT_TRUE(standin::waitForLines(site.log(), "Job step localhost.16.0 is being rejected"));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Job step localhost.17.0 is being rejected"));
    for (const char *line :
         {"Attempting to statusLock Status localhost.16.0 for write",
          "Got Status write statusLock", "Attempting to lock Step localhost.16.0 for write",
          "Releasing lock on Step localhost.16.0 ,", "Releasing statusLock on Status localhost.16.0 ,"})
        EXPECT_TRUE(standin::waitForLines(site.log(), line)) << line;
    // The ended step's file keeps its final status in the terminated
    // directory.
    ASSERT_TRUE(waitExists(site.execute() + "/terminated/job_status.localhost.16.0"));
    Status rejected;
    EXPECT_EQ(StatusFile((site.execute() + "/terminated").c_str(), "localhost.16.0")
                  .restoreElement(StatusFile::kStatusItem, rejected),
              0);
    EXPECT_EQ(rejected.state(), Status::STATUS_REJECTED);
    // That step ordered again under the same dispatch is not run twice but
    // refused; under another dispatch it runs, and its earlier records go.
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order(16, [](StartOrder &) {})), -1);
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "has already terminated on this node, start order is rejected."));
    EXPECT_FALSE(exists(site.execute() + "/job_status.localhost.16.0"));
    EXPECT_TRUE(exists(site.execute() + "/terminated/job_status.localhost.16.0"));
    EXPECT_EQ(standin::sendJobStart(site.streamPort(),
                                    order(16, [](StartOrder &o) { o.dispatchTime = 2000; })),
              1);
    EXPECT_FALSE(exists(site.execute() + "/terminated/job_status.localhost.16.0"));
    EXPECT_TRUE(exists(site.execute() + "/job_status.localhost.16.0"));
    // The next request is served.
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order(18, [](StartOrder &) {})), 1);
    // The shutdown ends the waiting starters.
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// Orders from several connections at once: every starter gets its job,
// also one that asks before its spawn has returned to the daemon.
TEST_F(StartProcess, StepsStartedAtOnceEachGetTheirJob) {
    auto daemon = startDaemon();
    constexpr int kThreads = 8, kEach = 12;
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                StartOrder order;
                order.machine = ".";
                order.jobNumber = 100 + t * kEach + i;
                if (standin::sendJobStart(site.streamPort(), order) == 1) ++accepted;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(accepted.load(), kThreads * kEach);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job localhost.", kThreads * kEach))
        << readFile(site.starterEvents());
    EXPECT_EQ(standin::countLines(site.log(), "is not the starter of step"), 0);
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

// Start orders down the tree: the order is taken, the step records where
// in the tree this machine is, its starter gets the job; the same order
// again starts nothing; a sender that is neither a job-queue daemon nor an
// execution daemon of the cluster is refused and the next order served.
TEST_F(StartProcess, StartOrdersDownTheTree) {
    // With the tree category: the communique logs each completion word.
    // The first step stays in the table with its starter, so that the same
    // order again finds it active.
    site.configure("STARTD_DEBUG = 0x320088\n");
    site.starterMode = "wait";
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 40;
    standin::TreeOrder tree;
    tree.destinations = {"127.0.0.2", "127.0.0.3", "localhost"};
    tree.node = 2;
    tree.fanout = 1;
    ASSERT_EQ(standin::sendStartOrder(site.streamPort(), order, tree), 1) << readFile(site.log());
    const std::string id = standin::stepIdOf(order);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id)) << readFile(site.log());
    StatusFile status(site.execute().c_str(), id.c_str());
    string parent, nodes;
    int level = -1, children = -1;
    EXPECT_EQ(status.restoreString(108, parent), 0);
    EXPECT_STREQ(parent.c_str(), "127.0.0.3");
    EXPECT_EQ(status.restoreInt(26, level), 0);
    EXPECT_EQ(level, 2);
    EXPECT_EQ(status.restoreInt(28, children), 0);
    EXPECT_EQ(children, 0);
    EXPECT_EQ(status.restoreString(109, nodes), 0);
    EXPECT_STREQ(nodes.c_str(), "127.0.0.2 127.0.0.3 localhost ");
    // The order's one node, before and after the job was cut to this machine.
    EXPECT_TRUE(standin::waitForLines(site.log(), "The Step node count in full Job is 1."));
    EXPECT_TRUE(standin::waitForLines(site.log(), "The Step node count in trimmed Job is 1."));

    EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, tree), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "start order is ignored."));
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv "), 1);

    standin::TreeOrder stranger;
    stranger.from = "127.0.0.9";
    order.jobNumber = 41;
    EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, stranger), standin::kNoAnswer);
    EXPECT_TRUE(standin::waitForLines(site.log(), "127.0.0.9 may not send start orders"));
    EXPECT_FALSE(exists(statusPath(order)));
    EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, standin::TreeOrder{}), 1);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(order)));

    // Each outcome's completion word: started (also the one above and the
    // order ignored), rejected for another dispatch time, failed without
    // this machine, and no step at all.
    StartOrder other = order;
    other.dispatchTime = 2000;
    StartOrder elsewhere;
    elsewhere.jobNumber = 42;
    StartOrder empty;
    empty.machine = ".";
    empty.jobNumber = 43;
    empty.noStep = true;
    struct Case {
        const StartOrder *order;
        const char *word;
        int lines;
    } cases[] = {{&other, "completion 0x100", 1}, {&elsewhere, "completion 0x80", 1},
                 {&empty, "completion 0x4", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(standin::sendStartOrder(site.streamPort(), *c.order, standin::TreeOrder{}), 1);
        EXPECT_TRUE(standin::waitForLines(site.log(), c.word, c.lines)) << readFile(site.log());
    }
    EXPECT_EQ(standin::countLines(site.log(), "delivered here, completion 0x1."), 3);
    // An order of a job's later step carries the steps before it: the
    // ordered step starts, not the job's first one.
    StartOrder later;
    later.machine = ".";
    later.jobNumber = 44;
    later.stepNumber = 1;
    later.stepsBefore = 1;
    EXPECT_EQ(standin::sendStartOrder(site.streamPort(), later, standin::TreeOrder{}), 1);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(later)))
        << readFile(site.log());
    later.stepNumber = 0;
    EXPECT_EQ(standin::countLines(site.starterEvents(), "job " + standin::stepIdOf(later)), 0);
    // The shutdown ends the waiting starters.
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// The run classes' starters in use carry over a reconfiguration: a class
// whose maximum falls below them drains partially, and a class taken out
// of the configuration stays, with its starters, while they run.
TEST_F(StartProcess, RunClassesAcrossReconfigurations) {
    site.starterMode = "wait";
    site.configure("", "    max_starters = 4\n    class = small(2) big\n");
    auto daemon = startDaemon();
    for (int job : {1, 2}) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    }
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job localhost.", 2));
    EXPECT_TRUE(standin::waitForLines(site.log(), "The max_starters  are (4) and the starters in use are (2)."));
    const char *partial = "class \"small\" is draining partially(class used starters 2, class max "
                          "starters 1, machine max starters 4).";
    struct Step {
        const char *classes;
        int partialLines;
    } steps[] = {
        {"small(1)", 1},  // lowered below its two starters
        {"big", 1},       // small taken out: kept, not compared with a maximum
        {"small(1)", 2},  // back, still with its two starters
    };
    int sighups = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.classes);
        site.configure("", std::string("    max_starters = 4\n    class = ") + s.classes + "\n");
        ASSERT_EQ(daemon->signal(SIGHUP), 0);
        ASSERT_TRUE(standin::waitForLines(site.log(), "Rereading configuration files.", ++sighups));
        EXPECT_TRUE(standin::waitForLines(site.log(), "Set POLLS_PER_UPDATE to", sighups + 1));
        EXPECT_TRUE(standin::waitForLines(site.log(), "SendAllAdapters: Preparing", sighups + 1));
        EXPECT_EQ(standin::countLines(site.log(), partial), s.partialLines) << readFile(site.log());
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// A small file system as the execute directory, filled up by the test.
class FullDisk {
  public:
    explicit FullDisk(const std::string &dir) : dir_(dir) {
        mounted_ = std::system(("mount -t tmpfs -o size=128k tmpfs '" + dir + "'").c_str()) == 0;
    }
    ~FullDisk() {
        if (mounted_) mounted_ = std::system(("umount '" + dir_ + "'").c_str()) != 0;
    }
    bool mounted() const { return mounted_; }
    // Takes every free block.
    void fill() const {
        std::ofstream out(dir_ + "/filler");
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<long>(block.size())) && out.flush()) {
        }
    }
    void free() const { std::remove((dir_ + "/filler").c_str()); }

  private:
    std::string dir_;
    bool mounted_ = false;
};

// A status file that cannot be written: the order is answered 0 with
// nothing left behind, the daemon drains (its pool starter goes) and the
// administrators get one mail; once there is room again orders are
// accepted and refused as drained.
TEST_F(StartProcess, AFullExecuteDiskDrainsTheDaemon) {
    FullDisk disk(site.execute());
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    site.write("mail.sh", "#!/bin/sh\ncat >> " + site.dir() + "/mails\n");
    ASSERT_EQ(chmod((site.dir() + "/mail.sh").c_str(), 0755), 0);
    site.configure("MAIL_PROGRAM = " + site.dir() + "/mail.sh\nTARV_ADMIN = root\n",
                   "    prestarted_starters = 1\n");
    auto daemon = startDaemon();
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "announced")) << readFile(site.log());
    disk.fill();
    StartOrder order;
    order.machine = ".";
    for (int job : {1, 2}) {
        order.jobNumber = job;
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 0) << readFile(site.log());
        EXPECT_FALSE(exists(statusPath(order)));
    }
    EXPECT_TRUE(standin::waitForLines(site.log(), "Drained; no step is started until it is resumed."));
    EXPECT_TRUE(standin::waitForLines(site.log(), "POST_KILL event is posted."));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Prestarted starter process "));
    const std::string mails = site.dir() + "/mails";
    EXPECT_TRUE(standin::waitForLines(mails, "Error attempting to write a status file on"));
    EXPECT_TRUE(standin::waitForLines(mails, "is being drained."));
    disk.free();
    order.jobNumber = 3;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "JOB_START: Machine is Drained. Job refused."));
    EXPECT_EQ(standin::countLines(mails, "Subject: Tarvex Problem"), 1);
    // No starter for a step, and the drained pool is not filled again.
    EXPECT_EQ(standin::countLines(site.starterEvents(), " -s "), 0);
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv "), 1);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
}

// Two steps may not run under one job key: the second is accepted, then
// rejected through its status, and gets no starter.
TEST_F(StartProcess, AStepWithTheJobKeyOfAnActiveStepIsRejected) {
    site.starterMode = "wait";
    auto daemon = startDaemon();
    StartOrder first;
    first.machine = ".";
    first.jobKey = 7;
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), first), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(first)));
    StartOrder second = first;
    second.jobNumber = 2;
    const std::string id = standin::stepIdOf(second);
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), second), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Job step " + id + " is being rejected"));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Duplicate job key encountered."));

    ASSERT_TRUE(waitExists(site.execute() + "/terminated/job_status." + id));
    Status rejected;
    EXPECT_EQ(StatusFile((site.execute() + "/terminated").c_str(), id.c_str())
                  .restoreElement(StatusFile::kStatusItem, rejected),
              0);
    EXPECT_EQ(rejected.state(), Status::STATUS_REJECTED);
    EXPECT_EQ(standin::countLines(site.starterEvents(), "job " + id), 0);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    // Reported once (counted once the daemon is gone): the table rejects
    // it, nobody after it.
    EXPECT_EQ(standin::countLines(site.log(), "JOB_STATUS: Job " + id + " Status = "), 1);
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

// SendJobStep is the step's own starter's, over the Unix socket: another
// local process asking for a running step's job is refused, as is anyone
// on the TCP port (machine authentication is off), and the next request is
// served. The daemon is named as the loopback address's name ("localhost",
// in a host-name namespace of its own), as on a host whose own name is a
// loopback address: a TCP peer from there is this machine by its name.
TEST_F(StartProcess, OnlyTheStepsStarterGetsItsJob) {
    if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no unshare(1) here";
    site.starterMode = "wait";
    std::remove(site.log().c_str());
    auto daemon = site.start("/usr/bin/unshare",
                             {"unshare", "--uts", "/bin/sh", "-c",
                              "hostname localhost && exec \"$0\" \"$@\"", TARV_STARTD, "-f",
                              "-c", site.comm().c_str()},
                             site.daemonEnv());
    ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port"))
        << readFile(site.log());
    StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id));
    struct Case {
        const char *name;
        bool overTcp;
        const char *refusal;
    } cases[] = {
        {"another local process", false, "is not the starter of step "},
        {"a client on the TCP port", true, "is sent to its starter over the Unix socket only"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int error = 0;
        auto c = k.overTcp
                     ? Connection::open("127.0.0.1", site.streamPort(), SOCK_STREAM, &error)
                     : Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
        ASSERT_TRUE(c) << error;
        string stepId(id.c_str());
        c->encode();
        ASSERT_TRUE(Connection::writeHeader(
                        *c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 88), 210) &&
                    c->route(stepId) && c->endofrecord(1));
        int answer = 0;
        c->decode();
        EXPECT_FALSE(c->skiprecord() && c->route(answer)) << "no answer, the connection is closed";
        EXPECT_TRUE(standin::waitForLines(site.log(), k.refusal)) << readFile(site.log());
    }
    EXPECT_EQ(standin::countLines(site.log(), "SEND_JOB_STEP: Step " + id + " was sent"), 1);
    StartOrder next;
    next.machine = ".";
    next.jobNumber = 2;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), next), 1);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(next)));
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
    auto cm = site.startCentralManager(CM_STANDIN);
    ASSERT_TRUE(standin::waitForLines(site.cmEvents(), "ready"));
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
    // The central manager hears of the shutdown while the daemon waits.
    EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 27"));
    EXPECT_EQ(daemon->exitCode(0), -1) << "the shutdown still waits for the starter";
    EXPECT_EQ(daemon->exitCode(90000), 0);
    EXPECT_EQ(standin::countLines(site.log(), "Shutting down with 1 active starters"), 1);
    EXPECT_FALSE(exists(site.execute() + "/job_status.localhost.2.0"));
    ::kill(pid, SIGKILL);
}
}  // namespace

namespace {
// A daemon whose parent went vacates its steps before it shuts down: the
// starter is told to vacate (SIGTSTP) ahead of the shutdown's SIGTERM.
TEST_F(StartProcess, AnOrphanedDaemonVacatesItsStepsThenShutsDown) {
    site.starterMode = "wait";
    site.configure("POLLING_FREQUENCY = 1\n");
    std::remove(site.log().c_str());
    std::string command = "'" + std::string(TARV_STARTD) + "' -f -c '" + site.comm() + "' & wait";
    auto shell = site.start("/bin/sh", {"sh", "-c", command.c_str()}, site.daemonEnv());
    ASSERT_TRUE(standin::waitForLines(site.log(), "Listening on stream port")) << readFile(site.log());
    StartOrder order;
    order.machine = ".";
    const std::string id = standin::stepIdOf(order);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id));
    // Only the shell: the daemon shares its process group.
    ASSERT_EQ(::kill(shell->pid(), SIGKILL), 0);
    // The vacate order is sent; the shutdown's SIGTERM, a lower signal,
    // may reach the starter before it, so the starter's record is not
    // waited for.
    EXPECT_TRUE(standin::waitForLines(site.log(), "Called vacate_order() for step " + id + "."))
        << readFile(site.log());
    EXPECT_TRUE(standin::waitForLines(site.log(), "Shutdown completed. Exiting now."))
        << readFile(site.log());
    const std::string log = readFile(site.log());
    EXPECT_EQ(standin::countLines(site.log(), "Vacating all jobs"), 1) << log;
    // The order went to the step's starter.
    EXPECT_EQ(standin::countLines(site.log(), "VACATE_JOB: no starter process active"), 0) << log;
    EXPECT_LT(log.find("has been orphaned!"), log.find("Vacating all jobs"));
    EXPECT_LT(log.find("Vacating all jobs"), log.find("shutting down now."));
    EXPECT_LT(log.find("Called vacate_order() for step " + id), log.find("shutting down now."));
}
}  // namespace

namespace {
// A started step is reported to the central manager at once, unless the
// cluster keeps machine reports to their polls (none comes within the
// hour's poll here).
TEST_F(StartProcess, AStartIsReportedAtOnceUnlessReportsKeepToTheirPolls) {
    auto cm = site.startCentralManager(CM_STANDIN);
    ASSERT_TRUE(standin::waitForLines(site.cmEvents(), "ready"));
    site.starterMode = "wait";
    struct Case {
        const char *name;
        const char *config;
        bool early;
    } cases[] = {
        {"early reports", "POLLING_FREQUENCY = 3600\n", true},
        {"reports at their polls", "POLLING_FREQUENCY = 3600\nEVENT_REPORT = true\n", false},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        site.configure(c.config);
        auto daemon = startDaemon();
        const int before = standin::countLines(site.cmEvents(), "collector 20");
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job++;
        ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1);
        ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + standin::stepIdOf(order)));
        if (c.early) {
            EXPECT_TRUE(standin::waitForLines(site.cmEvents(), "collector 20", before + 1))
                << readFile(site.cmEvents());
        } else {
            // An early report would have come by now.
            usleep(1500000);
            EXPECT_EQ(standin::countLines(site.cmEvents(), "collector 20"), before)
                << readFile(site.cmEvents());
        }
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
}
}  // namespace

namespace {
// What an unprivileged local user puts under a step file's name in the
// world-writable execute directory.
struct Planted {
    const char *name;
    bool (*plant)(const std::string &at, const std::string &rootFile);
};
const Planted kPlanted[] = {
    {"a regular file",
     [](const std::string &at, const std::string &) {
         return static_cast<bool>(std::ofstream(at) << "not a status file");
     }},
    {"a FIFO", [](const std::string &at, const std::string &) { return mkfifo(at.c_str(), 0666) == 0; }},
    {"a link to a root file",
     [](const std::string &at, const std::string &rootFile) {
         return symlink(rootFile.c_str(), at.c_str()) == 0;
     }},
};

struct PlantAs {
    uid_t uid;
    gid_t gid;
    const Planted *what;
    std::string at, rootFile;
};

int plantAsUser(void *arg) {
    auto *p = static_cast<PlantAs *>(arg);
    if (setgroups(0, nullptr) != 0 || setgid(p->gid) != 0 || setuid(p->uid) != 0) return 2;
    return p->what->plant(p->at, p->rootFile) ? 0 : 1;
}

// Entries a user planted at a step's status file name, before the step's
// number is handed out and before a restart: each step still starts, its
// starter gets the job, no link is followed, and a FIFO holds up neither
// the start nor the shutdown.
TEST_F(StartProcess, WhatAUserPlantsAtAStepFileNameIsNoStepOfThisMachine) {
    TestUsers &users = TestUsers::get();
    if (!users.made) GTEST_SKIP() << users.why;
    passwd *pw = getpwnam(users.first.c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(chmod(site.execute().c_str(), 01777), 0);
    const std::string rootFile = site.dir() + "/root-file";
    std::ofstream(rootFile) << "root's";
    auto plant = [&](const Planted &what, const std::string &name) {
        PlantAs as{pw->pw_uid, pw->pw_gid, &what, site.execute() + "/" + name, rootFile};
        return inChild(plantAsUser, &as);
    };
    site.starterMode = "wait";
    struct Round {
        const char *name;
        bool beforeStartUp;
        int firstJob;
    } rounds[] = {{"planted while the daemon runs", false, 1},
                  {"planted before it starts", true, 11}};
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.name);
        auto plantAll = [&] {
            int job = r.firstJob;
            for (const Planted &p : kPlanted)
                ASSERT_EQ(plant(p, "job_status.localhost." + std::to_string(job++) + ".0"), 0)
                    << p.name;
            // And a FIFO at the name of a step never ordered.
            ASSERT_EQ(plant(kPlanted[1], "job_status.localhost." + std::to_string(job) + ".0"), 0);
        };
        if (r.beforeStartUp) plantAll();
        auto daemon = startDaemon();
        if (!r.beforeStartUp) plantAll();
        int job = r.firstJob;
        for (const Planted &p : kPlanted) {
            SCOPED_TRACE(p.name);
            StartOrder order;
            order.machine = ".";
            order.jobNumber = job++;
            const std::string id = standin::stepIdOf(order);
            EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << readFile(site.log());
            EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "job " + id));
            struct stat st {};
            ASSERT_EQ(lstat(statusPath(order).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
        }
        // What was there at start-up went then, the step never ordered too.
        for (int n = r.firstJob; r.beforeStartUp && n <= job; ++n)
            EXPECT_EQ(standin::countLines(site.log(), "/job_status.localhost." + std::to_string(n) +
                                                          ".0 is not a file of this daemon"),
                      1)
                << n;
        EXPECT_EQ(readFile(rootFile), "root's");
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << readFile(site.log());
    }
}
}  // namespace
