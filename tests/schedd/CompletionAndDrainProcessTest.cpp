// The completion of an interactive job and the drain's end, on a daemon
// object in the test process with an execution-daemon stand-in process:
// the heartbeat that finds the submitting process gone completes each
// step by its state, the CompleteJob orders reach the stand-in, and the
// machines' reports end the job; a drain that waited for a running step
// becomes drained once the step completes, and a drain of the main
// scale-across cluster takes the waiting scale-across steps out of their
// local clusters.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Status.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/Routes.h"
#include "runtime/process/Timer.h"
#include "runtime/security/MachineAuth.h"
#include "schedd/LmDaemon.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/StartdNode.h"

namespace {
// Drives one daemon object, shared by the tests and built on first use, by calling its command
// methods directly instead of sending orders over a socket. registerJob() puts a job with chosen
// step states into the daemon's registry, and report() plays the part of a machine by feeding a
// status in. Tests then look at step states, cluster counts and captured log lines, polling with
// waitFor() where the effect may come later. Because registry, drain state and configuration
// outlive a test, job numbers must differ and a test that drains or reconfigures must undo it.
constexpr const char *kNode = "127.0.0.10";
constexpr const char *kSubmitHost = "127.0.0.1";
// Upper bound for waitFor(): a condition that holds earlier ends the wait, so only a failing check
// costs the full 20 seconds.
constexpr long kWaitMs = 20000;
// Fixed, so that a test can offer a wrong time on purpose, such as this value plus one.
constexpr int64_t kSubmitTime = 1700000100;

// The port and the scratch directory are members ahead of the constructor's body because
// configure(), called there, writes both into the configuration files.
struct Daemon {
    standin::ReservedPort startdPort;
    schedd_test::ScratchSite site{"schedd-complete", std::string(kNode) + ": type = machine\n",
                                  false};
    LmDaemon *daemon = nullptr;
    Daemon() {
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        configure("", "");
        daemon = new LmDaemon(1);
        // The three static pointers name the same object, so code that reaches the daemon through
        // any of these classes finds this one.
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
        // Matches MACHINE_AUTHENTICATION_OFF in the configuration that configure() writes.
        MachineAuth::Settings off;
        off.off = true;
        string why;
        MachineAuth::install(off, why);
        schedd_test::machine(kSubmitHost);
    }
    // The stand-in goes with the test that starts it.
    std::unique_ptr<standin::StartdNode> startNode() {
        standin::StartdNodeShape shape;
        shape.address = kNode;
        shape.port = startdPort.port();
        auto node = std::make_unique<standin::StartdNode>(STARTD_STANDIN, shape);
        EXPECT_TRUE(node->ready());
        return node;
    }
    // The configuration in force: the test's settings and stanzas added.
    void configure(const std::string &settings, const std::string &stanzas) {
        // Both files start with the base lines and end with the caller's text, so settings and
        // stanzas must be whole lines. Two empty strings give the base configuration.
        site.write("Tarv_admin", std::string(kNode) + ": type = machine\n" + stanzas);
        site.write("Tarv_config", "SPOOL = " + site.spool + "\nADMIN_FILE = " + site.dir +
                                      "/Tarv_admin\nMACHINE_AUTHENTICATION_OFF = true\n" +
                                      "STARTD_STREAM_PORT = " +
                                      std::to_string(startdPort.port()) + "\n" + settings);
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // Any entry in the report fails the test, even when read() returned 0. The failure does
        // not stop the function: the configuration is still installed.
        for (const ConfigReport::Entry &e : report.entries()) ADD_FAILURE() << e.text.c_str();
        // install() hands back the configuration it replaces, if there is one, and the reference
        // to that one is dropped here.
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
    }
};

// Never destroyed (the daemon's threads may run until the end): its site
// goes at exit.
Daemon &theDaemon() {
    static Daemon *d = [] {
        auto *made = new Daemon;
        // The directory is registered for removal separately because the Daemon object's own
        // destructor does not run.
        schedd_test::removeAtExit(made->site.dir);
        return made;
    }();
    return *d;
}

// A loopback port on which nothing listens.
int deadPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    // Port 0 in the zeroed address makes the kernel choose a free port, which getsockname() then
    // reads. listen() is not called and the socket is closed, so a connection to the port is
    // refused. If either call fails the result is 0.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A registered job with one step per state; the steps named in running
// run on the stand-in's machine.
string registerJob(int number, const std::vector<int> &states, const std::vector<int> &running,
                   bool interactive) {
    LmJob *job = schedd_test::makeJob("complete", number, states);
    if (interactive) job->setKind(Job::INTERACTIVE);
    job->setSubmitHost(kSubmitHost);
    // With nothing listening here, the heartbeat cannot reach the submitting process and takes it
    // for gone.
    job->setApiPort(deadPort());
    job->setSubmitTime(kSubmitTime);
    std::vector<Step *> steps;
    JobStep::Cursor at = nullptr;
    // Collected in order so that an index in running means the same step as that index in states.
    for (Step *s = job->getFirstJobStep(at); s; s = job->getNextJobStep(at)) steps.push_back(s);
    for (int i : running) schedd_test::assignMachines(*steps[i], {{kNode, Status::STATUS_RUNNING}});
    EXPECT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    // A second pass is needed because the registry's step records are looked up only after
    // insertJob(). Without the machine list made here, report() would have no machine(0) to use.
    for (int i : running) {
        // A record from findStep() comes with a reference, given back by rel_stepRef() under the
        // same tag; the helpers below keep the same pairing, with the lock held only in between.
        ScheddStep *record = theDaemon().daemon->registry().findStep(steps[i]->id(), "test");
        record->Lock("test");
        record->createMachineList();
        record->UnLock("test");
        record->rel_stepRef("test");
    }
    // The id is copied out before the test's reference goes, since job must not be used after
    // that.
    string id = job->id();
    job->rel_ref("test");
    return id;
}

// Steps count from 0: the third step of a job has the job's id followed by .2.
string stepId(const string &job, int i) { return job + string::format(".%d", i); }

// Gives -1 when the registry has no such step, which the tests read as the sign that the job has
// ended and left it.
int stateOf(const string &id) {
    ScheddStep *record = theDaemon().daemon->registry().findStep(id, "test");
    if (!record) return -1;
    record->Lock("test");
    const int state = record->step()->state();
    record->UnLock("test");
    record->rel_stepRef("test");
    return state;
}

// The machine's report of the step, through the status machine as a
// JobStatus from that machine runs it.
void report(const string &id, int code) {
    ScheddStep *record = theDaemon().daemon->registry().findStep(id, "test");
    // A failed assertion here leaves only report(); the calling test goes on.
    ASSERT_NE(record, nullptr) << id.c_str();
    record->Lock("test");
    // The first machine is enough, as registerJob() gives a running step just kNode.
    ZqMachine *m = record->machine(0);
    Status received;
    received.state(code);
    // The new status is stored before jobStatusCommand() runs, and both happen under one lock, so
    // the command acts on the code just reported.
    record->step()->machineStatus(m)->update(received);
    theDaemon().daemon->jobStatusCommand(m, record);
    record->UnLock("test");
    record->rel_stepRef("test");
}

// Sleeps 10 ms between checks, at most 2000 times, then asks once more so that a change during the
// last sleep still counts. The condition is therefore evaluated at least twice and must be
// repeatable.
template <class F>
bool waitFor(F done) {
    for (long waited = 0; waited < kWaitMs && !done(); waited += 10) usleep(10000);
    return done();
}

// Looks only at the lines captured so far; for a line that may come later, wrap the call in
// waitFor().
bool logged(const LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(CompleteJob, AHeartbeatThatFindsTheSubmitterGoneCompletesEachStepByItsState) {
    Daemon &d = theDaemon();
    auto node = d.startNode();
    const string job =
        registerJob(1,
                    {Step::STATE_RUNNING, Step::STATE_IDLE, Step::STATE_REMOVED,
                     Step::STATE_COMPLETED, Step::STATE_NOT_RUN},
                    {0}, true);
    LogCapture log(D::ALWAYS | D::JOBFLOW);

    // Another submission time names another job: nothing changes.
    EXPECT_EQ(d.daemon->completeJobCommand(job, kSubmitTime + 1), -1);
    EXPECT_EQ(stateOf(stepId(job, 0)), Step::STATE_RUNNING);
    EXPECT_EQ(stateOf(stepId(job, 1)), Step::STATE_IDLE);

    string name = job;
    // This reference is held until the end of the test, so that completedCount() can still be read
    // after the job has left the registry.
    ScheddJob *record = d.daemon->registry().findJob(name);
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->heartbeatTimer(), nullptr);
    // Fires the heartbeat now instead of waiting for its interval.
    record->heartbeatTimer()->wakeup();
    ASSERT_TRUE(waitFor([&] { return stateOf(stepId(job, 0)) == Step::STATE_COMPLETE_PENDING; }));
    EXPECT_TRUE(logged(log, "HEARTBEAT: API Process not responding. Job " +
                                std::string(job.c_str()) + " submission time"));
    // The running step waits for its machine; the others have ended.
    EXPECT_TRUE(node->waitFor("complete " + std::string(stepId(job, 0).c_str())));
    for (int i : {1, 2, 3, 4}) EXPECT_EQ(stateOf(stepId(job, i)), Step::STATE_REMOVED) << i;
    // Steps 1 to 4 are counted as ended while step 0 waits for its machine. Four of five is not
    // enough, so the job must not be terminating yet; the machine's report brings the count to 5.
    EXPECT_EQ(record->completedCount(), 4);
    EXPECT_FALSE(logged(log, "TERMINATE_JOB: Job " + std::string(job.c_str())));
    // Once being completed, the job refuses another completion.
    EXPECT_EQ(d.daemon->completeJobCommand(job, 0), -1);
    EXPECT_TRUE(logged(log, "CompleteJobCmd: Job " + std::string(job.c_str()) +
                                " is in the process of being completed."));

    // The machine reports the step completed: the job ends.
    report(stepId(job, 0), Status::STATUS_COMPLETED);
    EXPECT_TRUE(waitFor(
        [&] { return logged(log, "TERMINATE_JOB: Job " + std::string(job.c_str()) + " is terminating."); }));
    EXPECT_TRUE(waitFor([&] { return stateOf(stepId(job, 0)) == -1; }));
    EXPECT_EQ(record->completedCount(), 5);
    record->rel_jobRef("test");
    // The refused second completion must not have sent the machine another order.
    EXPECT_EQ(node->count("complete " + std::string(stepId(job, 0).c_str())), 1);
}

// No step has a machine to wait for, so completeJobCommand() ends the job before it returns and
// the checks need no polling. The time 0 is accepted although the job has a real submission time.
TEST(CompleteJob, AJobWhoseStepsAreAllRemovedEndsAtOnce) {
    Daemon &d = theDaemon();
    const string job = registerJob(2, {Step::STATE_REMOVED, Step::STATE_REMOVED}, {}, true);
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    EXPECT_EQ(d.daemon->completeJobCommand(job, 0), 0);
    EXPECT_TRUE(logged(log, "TERMINATE_JOB: Job " + std::string(job.c_str()) + " is terminating."));
    EXPECT_EQ(stateOf(stepId(job, 0)), -1);
    EXPECT_EQ(d.daemon->completeJobCommand(job, 0), -1);
    EXPECT_TRUE(logged(log, "CompleteJobCmd: Cannot find ScheddJob for job " +
                                std::string(job.c_str())));
}

TEST(Drain, ADrainThatWaitsForARunningStepIsDrainedOnceTheStepCompletes) {
    Daemon &d = theDaemon();
    const string job = registerJob(3, {Step::STATE_RUNNING}, {0}, false);
    d.daemon->drainCommand(false);
    EXPECT_EQ(d.daemon->drainState(), 2);
    report(stepId(job, 0), Status::STATUS_COMPLETED);
    EXPECT_TRUE(waitFor([&] { return stateOf(stepId(job, 0)) == -1; }));
    EXPECT_EQ(d.daemon->drainState(), 1);
    d.daemon->resumeCommand();
    EXPECT_EQ(d.daemon->drainState(), 0);
}
// The step clusters of the step (-1 for an unknown step).
int stepClusters(const string &id) {
    ScheddStep *record = theDaemon().daemon->registry().findStep(id, "test");
    if (!record) return -1;
    record->Lock("test");
    int n = 0;
    // A null cursor starts the walk at the first cluster, and nextStepCluster() moves it on until
    // it returns null.
    LmStep::ClusterCursor at = nullptr;
    for (ZqMCluster *c = record->step()->firstStepCluster(at); c;
         c = record->step()->nextStepCluster(at))
        ++n;
    record->UnLock("test");
    record->rel_stepRef("test");
    return n;
}

// The local cluster is east in both cases; only the multicluster's main cluster changes. With east
// as main, the idle scale-across step drops from 2 clusters to 0; with west it keeps both.
TEST(Drain, OnTheMainScaleAcrossClusterWaitingScaleAcrossStepsLeaveTheirLocalClusters) {
    Daemon &d = theDaemon();
    struct Case {
        const char *name;
        const char *mainCluster;
        int idleClustersAfter;
    } cases[] = {{"the main scale-across cluster", "east", 0}, {"another cluster", "west", 2}};
    // Jobs 11 and 12 stay clear of the numbers the tests above use in the same registry.
    int number = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d.configure("SCALE_ACROSS = true\n",
                    "east: type = cluster\n    local = true\nwest: type = cluster\n"
                    "mc: type = multicluster\n    main_scale_across_cluster = " +
                        std::string(c.mainCluster) + "\n");
        const int states[] = {Step::STATE_IDLE, Step::STATE_RUNNING, Step::STATE_IDLE};
        const string job = registerJob(++number, {states[0], states[1], states[2]}, {1}, false);
        for (int i = 0; i < 3; ++i) {
            ScheddStep *record = d.daemon->registry().findStep(stepId(job, i), "test");
            ASSERT_NE(record, nullptr);
            record->Lock("test");
            LmStep *step = record->step();
            // The last step is not a scale-across step.
            if (i < 2) step->stepVars().flags |= StepVars::SCALE_ACROSS;
            // The multicluster mc is in the same vector and is passed over, so each step starts
            // with exactly two clusters.
            for (ZqMCluster *mc : ZqConfig::current()->getMClusterVector())
                if (mc->name() == "east" || mc->name() == "west") step->addStepCluster(mc);
            record->UnLock("test");
            record->rel_stepRef("test");
        }
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        d.daemon->drainCommand(false);
        EXPECT_EQ(stepClusters(stepId(job, 0)), c.idleClustersAfter);
        EXPECT_EQ(stepClusters(stepId(job, 1)), 2) << "dispatched: kept";
        EXPECT_EQ(stepClusters(stepId(job, 2)), 2) << "not scale-across: kept";
        int lines = 0;
        for (const std::string &l : log.lines())
            lines += l.find("Remove scale-across step ") != std::string::npos;
        // One line is expected for the step, not one for each of the two clusters it leaves.
        EXPECT_EQ(lines, c.idleClustersAfter == 0 ? 1 : 0);
        // Ends the drain, or the next case would start on a daemon already draining.
        d.daemon->resumeCommand();
        string name = job;
        // The running step gets no report here, so the job would not end by itself and is taken
        // out by hand.
        d.daemon->registry().deleteJob(d.daemon->registry().fetchJob(name));
    }
    // Drops the clusters and SCALE_ACROSS again for whatever test runs next on the shared daemon.
    d.configure("", "");
}
}  // namespace
