// A step's status and end through the real execution daemon: the starter
// stand-in reports by its step's script, the job-queue stand-in records
// and acknowledges what the daemon forwards, and the step's files end in
// the terminated directory until RmStartdFiles removes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "runtime/base/String.h"
#include "runtime/net/Connection.h"
#include "runtime/net/ConnectionStream.h"
#include "runtime/net/RouteFlag.h"
#include "runtime/net/Socket.h"
#include "runtime/store/StatusFile.h"
#include "testing/JobStartStandin.h"
#include "testing/StartdSite.h"
#include "testing/StatusSinkStandin.h"

namespace {
using standin::SiteProgram;
using standin::StartdSite;
using standin::StartOrder;
using standin::StatusSink;

constexpr long kWaitMs = 20000;

std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Whether the file is gone within the wait (another thread removes it).
bool waitGone(const std::string &path) {
    for (long waited = 0; waited < kWaitMs && exists(path); waited += 10) usleep(10000);
    return !exists(path);
}

class StepEndProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(site.ready());
        site.useStarter(STARTER_STANDIN);
        site.configure();
        ASSERT_TRUE(sink.listening());
    }

    std::unique_ptr<SiteProgram> startDaemon(const std::vector<string> &extraEnv = {}) {
        std::remove(site.log().c_str());
        std::vector<string> env = site.daemonEnv();
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        auto daemon =
            site.start(TARV_STARTD, {"Tarv_startd", "-f", "-c", site.comm().c_str()}, env);
        for (long waited = 0; waited < kWaitMs; waited += 10) {
            if (standin::countLines(site.log(), "Listening on stream port") > 0) return daemon;
            if (daemon->exitCode(10) != -1) break;
        }
        ADD_FAILURE() << "the daemon did not start: " << readFile(site.log());
        return daemon;
    }

    // Starts a step of that job number whose starter runs script.
    std::string startStep(int job, const std::string &script) {
        StartOrder order;
        order.machine = ".";
        order.jobNumber = job;
        const std::string id = standin::stepIdOf(order);
        site.writeScript(id, script);
        EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << readFile(site.log());
        return id;
    }

    std::string terminated(const char *prefix, const std::string &id) const {
        return site.execute() + "/terminated/" + prefix + "." + id;
    }

    std::string events() const { return site.dir() + "/schedd-events"; }
    std::string all() const {
        return "--- schedd\n" + readFile(events()) + "--- starter\n" +
               readFile(site.starterEvents()) + "--- log\n" + readFile(site.log());
    }

    StartdSite site;
    StatusSink sink{site.scheddPort(), site.dir() + "/schedd-events"};
};

// One step: each state the starter reports is forwarded, a ready report
// while the step runs as running, but not a ready report after a running
// one; the end goes with its usage, the files wait in the terminated
// directory, and RmStartdFiles removes them.
TEST_F(StepEndProcess, OneStepFromStartToTheRemovalOfItsFiles) {
    const std::string starterLog = site.dir() + "/StarterLog";
    site.configure("STARTER_LOG = " + starterLog + "\n");
    auto daemon = startDaemon({("TARV_STARTER_STANDIN_LOG=" + starterLog).c_str()});
    const std::string id =
        startStep(1, "state 2\nstate 3\nstate 2\nstate 4\nstate 2\nusage 7 1\nstate 11\nexit 0\n");
    sink.answer(id, "RUNNING", 99);
    sink.answer(id, "RUNNING", 1);
    ASSERT_TRUE(standin::waitForLines(events(), "60 " + id)) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    const std::string e = events();
    EXPECT_EQ(standin::countLines(e, "63 " + id + " STARTING ack 1"), 1) << all();
    EXPECT_EQ(standin::countLines(e, "63 " + id + " STARTED ack 1"), 1) << all();
    // The 2 after the 3 goes as 4, and the 4 itself.
    EXPECT_EQ(standin::countLines(e, "63 " + id + " RUNNING ack 99"), 1) << all();
    EXPECT_EQ(standin::countLines(e, "63 " + id + " RUNNING ack 1"), 1) << all();
    EXPECT_EQ(standin::countLines(e, "networks "), 1) << all();
    EXPECT_EQ(standin::countLines(e, "63 " + id), 5) << all();
    EXPECT_TRUE(
        standin::waitForLines(site.log(), "had status->old_state = RUNNING so not sending"));
    // The usage the starter reported at the end, with the start's event and
    // the last one.
    EXPECT_EQ(standin::countLines(e, "60 " + id + " COMPLETED utime 7 events 2 ack 1"), 1) << all();
    for (const char *prefix : {"job_status", "job_usage"}) {
        EXPECT_TRUE(exists(terminated(prefix, id))) << prefix << all();
        EXPECT_FALSE(exists(site.execute() + "/" + prefix + "." + id)) << prefix;
    }
    // Its starter's end after the report: no recovery.
    EXPECT_TRUE(standin::waitForLines(site.log(), "It was probably removed when starter reported"));
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -r"), 0);
    // The starter's own log is merged into the starter log.
    int starterPid = 0;
    ASSERT_EQ(StatusFile(string(terminated("job_status", id).c_str())).restoreInt(6, starterPid),
              0);
    EXPECT_TRUE(standin::waitForLines(starterLog, "ran step " + id)) << all();
    EXPECT_TRUE(waitGone(starterLog + "." + std::to_string(starterPid)));
    ASSERT_TRUE(standin::sendRmStartdFiles(site.streamPort(), id));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Removing status files:"));
    EXPECT_TRUE(waitGone(terminated("job_status", id)));
    EXPECT_TRUE(waitGone(terminated("job_usage", id)));
    // A step that ends during the shutdown: its tasks' end and its status
    // are still taken, and the shutdown waits until the end is sent.
    const std::string late = startStep(2, "state 4\ntasks\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "tasks " + late + " ack 1")) << all();
    EXPECT_TRUE(standin::waitForLines(
        site.log(),
        "Notification of user tasks termination received from Starter for job step " + late));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "status " + late + " 11 ack 1"), 1)
        << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + late + " COMPLETED ack 1"), 1) << all();
}

// The starters' log keeps to the starters' settings: emptied when the
// daemon opens it with STARTER_TRUNC_LOG_ON_OPEN, moved to "<log>.old"
// when a merge takes it past MAX_STARTER_LOG.
TEST_F(StepEndProcess, TheStarterLogKeepsToTheStartersSettings) {
    const std::string starterLog = site.dir() + "/StarterLog";
    struct Case {
        const char *name;
        std::string settings;
        const char *mergedInto;  // the file the step's log ends in
        bool earlierKept;        // the earlier lines are still there
    } cases[] = {
        {"truncated on open", "STARTER_TRUNC_LOG_ON_OPEN = true\n", "", false},
        {"past its size", "MAX_STARTER_LOG = 4096\n", ".old", true},
        {"within its size", "MAX_STARTER_LOG = 1mb\n", "", true},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((starterLog + ".old").c_str());
        site.write("StarterLog", "an earlier line\n" + std::string(5000, 'x') + "\n");
        site.configure("STARTER_LOG = " + starterLog + "\n" + c.settings);
        auto daemon = startDaemon({("TARV_STARTER_STANDIN_LOG=" + starterLog).c_str()});
        const std::string id = startStep(job++, "state 4\nstate 11\nexit 0\n");
        const std::string merged = starterLog + c.mergedInto;
        EXPECT_TRUE(standin::waitForLines(merged, "ran step " + id)) << all();
        EXPECT_EQ(standin::countLines(merged, "an earlier line"), c.earlierKept ? 1 : 0);
        ASSERT_EQ(daemon->signal(SIGTERM), 0);
        EXPECT_EQ(daemon->exitCode(kWaitMs), 0);
    }
    std::remove((starterLog + ".old").c_str());
}

// The job-queue daemon's answers: an unknown terminated step loses its
// files, an unknown running one is killed, a dropped connection is tried
// again while the step is in the table.
TEST_F(StepEndProcess, TheAnswersOfTheJobQueueDaemon) {
    auto daemon = startDaemon();
    // Unknown when it ends: its files go.
    const std::string ended = startStep(1, "state 11\nexit 0\n");
    sink.answer(ended, "COMPLETED", -1);
    ASSERT_TRUE(
        standin::waitForLines(site.log(), "does not recognize terminated job step " + ended))
        << all();
    EXPECT_TRUE(waitGone(terminated("job_status", ended)));
    EXPECT_TRUE(waitGone(terminated("job_usage", ended)));
    // Unknown while running: killed on this machine (SIGQUIT); the
    // recovery starter's script then ends it removed.
    const std::string running = startStep(2, "state 4\nwait\n");
    site.writeScript(running + ".r", "state 13\nexit 0\n");
    sink.answer(running, "RUNNING", -1);
    ASSERT_TRUE(standin::waitForLines(site.log(), "does not recognize job step " + running))
        << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Called kill_job(NOT_OK)")) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "died on signal 3")) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + running + " REMOVED")) << all();
    // A dropped connection: the same status again, while the step is in
    // the table and, for its end, after it has left.
    // The step ends only once its running status has got through.
    const std::string resent = site.dir() + "/running-resent";
    const std::string retried =
        startStep(3, "state 4\nuntil " + resent + "\nstate 11\nexit 0\n");
    sink.answer(retried, "RUNNING", StatusSink::kClose);
    sink.answer(retried, "RUNNING", 1);
    sink.answer(retried, "COMPLETED", StatusSink::kClose);
    sink.answer(retried, "COMPLETED", 1);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + retried + " RUNNING ack 1")) << all();
    std::ofstream(resent).put('\n');
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + retried + " COMPLETED ack 1")) << all();
    for (const char *state : {"RUNNING", "COMPLETED"})
        for (const char *ack : {" ack -1000", " ack 1"})
            EXPECT_EQ(standin::countLines(events(), "63 " + retried + " " + state + ack), 1)
                << state << ack << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "SendStatusOutboundTransaction failed.", 2));
    // During the shutdown a failed status is dropped.
    const std::string late = startStep(4, "state 4\nwait\nstate 11\nexit 0\n");
    sink.answer(late, "COMPLETED", StatusSink::kClose);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + late + " RUNNING")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + late + " COMPLETED"), 1) << all();
}

// A start order for a dispatch that already ended here is not run again,
// and not passed over in silence: the job-queue daemon, which keeps the
// step pending until this machine reports, hears that it is rejected here
// under that dispatch; another dispatch of the step runs.
TEST_F(StepEndProcess, AnOrderForADispatchThatEndedHereIsReportedRejected) {
    auto daemon = startDaemon();
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 1;
    const std::string id = standin::stepIdOf(order);
    site.writeScript(id, "state 12\nexit 0\n");
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " REJECTED ack 1")) << all();
    for (long waited = 0; waited < kWaitMs && !exists(terminated("job_status", id)); waited += 10)
        usleep(10000);
    ASSERT_TRUE(exists(terminated("job_status", id))) << all();

    // Directly and down the tree alike.
    const std::string refused = ": The step ended on this machine already under this dispatch.";
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), -1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), refused)) << all();
    EXPECT_EQ(standin::sendStartOrder(site.streamPort(), order, standin::TreeOrder{}), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), refused, 2)) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + id + " REJECTED ack 1"), 3) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -p"), 1) << all();

    order.dispatchTime += 1;
    site.writeScript(id, "state 11\nexit 0\n");
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED ack 1")) << all();
}

// A starter that ends without reporting the step's end gets a recovery
// starter; when that one dies too, the daemon ends the step with the
// status the last report leaves it.
TEST_F(StepEndProcess, AStarterThatEndsWithoutReportingIsReplacedAndItsDeathEndsTheStep) {
    auto daemon = startDaemon();
    struct Case {
        const char *last;  // the last state the starter reported
        const char *reported;
        // Whether the status carries the daemon's message and the step
        // ended; a suspended step is forwarded as it stands (the second
        // time) and stays.
        bool ended;
    } cases[] = {
        {"4", "VACATED", true},
        {"2", "REJECTED", true},
        {"5", "SUSPENDED", false},
    };
    int job = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.last);
        const std::string id = startStep(job++, std::string("state ") + c.last + "\nexit 0\n");
        site.writeScript(id + ".r", "exit 0\n");
        const std::string line = std::string("63 ") + id + " " + c.reported + " ack 1";
        ASSERT_TRUE(standin::waitForLines(events(), line, c.ended ? 1 : 2)) << all();
        EXPECT_EQ(
            standin::countLines(events(), line + " message Starter terminated abnormally without "
                                                 "reporting status."),
            c.ended ? 1 : 0)
            << all();
        EXPECT_EQ(standin::countLines(site.starterEvents(), "argv Tarv_starter -r -p 211 -s " + id),
                  1);
        EXPECT_EQ(standin::countLines(site.log(),
                                      "JOB_RECOVERY: Step " + id + ": Starting in recover mode."),
                  1);
        EXPECT_EQ(exists(terminated("job_status", id)), c.ended);
    }
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// CompleteJob from the job-queue daemon: an active step's starter is told,
// an ended one is reported again, an unknown one answered 0; one whose
// starter cannot be told is killed.
TEST_F(StepEndProcess, CompleteJobForEachKindOfStep) {
    auto daemon = startDaemon();
    const std::string active = startStep(1, "state 4\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + active + " RUNNING")) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), active), 1);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "complete " + active)) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + active + " COMPLETED")) << all();
    EXPECT_TRUE(exists(terminated("job_status", active)));
    // Ended: 2, and its end is sent again.
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), active), 2);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + active + " COMPLETED", 2)) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), "localhost.77.0"), 0);
    EXPECT_TRUE(
        standin::waitForLines(site.log(), "Unable to locate job data for step localhost.77.0"));
    // A starter without a socket: CompleteJob cannot be delivered.
    site.starterMode = "wait";
    site.configure();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    daemon = startDaemon();
    StartOrder deaf;
    deaf.machine = ".";
    deaf.jobNumber = 5;
    const std::string deafId = standin::stepIdOf(deaf);
    ASSERT_EQ(standin::sendJobStart(site.streamPort(), deaf), 1);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "job " + deafId));
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), deafId), 1);
    EXPECT_TRUE(standin::waitForLines(site.log(), "Called kill_job(NOT_OK)")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// The pid the starter recorded after that word ("child 123").
int recordedPid(const std::string &events, const std::string &word) {
    std::istringstream in(readFile(events));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(word + " ", 0) == 0) return std::atoi(line.c_str() + word.size() + 1);
    return -1;
}

// Whether the process has ended (gone, or a zombie nobody reaps yet).
bool ended(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

bool waitEnded(int pid) {
    for (long waited = 0; waited < kWaitMs && !ended(pid); waited += 10) usleep(10000);
    return ended(pid);
}

// The usage of a step's processes is read from the process table and sent
// to the job-queue daemon with the accounting totals; what the starter
// leaves behind when it ends is killed, without the freezer.
TEST_F(StepEndProcess, TheStepsProcessesAreMeasuredAndDoNotOutliveTheirStarter) {
    site.configure("ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\nJOB_LIMIT_POLICY = 1\n");
    auto daemon = startDaemon();
    const std::string id = startStep(1, "child\nburn\nstate 4\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    const std::string measured = "60 " + id + " RUNNING utime ";
    bool burnt = false;
    for (long waited = 0; waited < kWaitMs && !burnt; waited += 50) {
        std::istringstream in(readFile(events()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(measured, 0) == 0 && std::atoi(line.c_str() + measured.size()) >= 1)
                burnt = true;
        usleep(50000);
    }
    EXPECT_TRUE(burnt) << all();
    const int child = recordedPid(site.starterEvents(), "child");
    const int burner = recordedPid(site.starterEvents(), "burn");
    ASSERT_GT(child, 1) << all();
    ASSERT_GT(burner, 1) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Found 2 child processes of the starter")) << all();
    EXPECT_TRUE(waitEnded(child)) << all();
    EXPECT_TRUE(waitEnded(burner)) << all();
    // The final usage is the best of the walks and the starter's report.
    EXPECT_TRUE(standin::waitForLines(events(), "60 " + id + " COMPLETED")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// A starter killed under its step: what the step runs, its direct child
// and a process whose parent has ended (both now another's children), is
// dead before the step's end is reported, found by a fresh walk with no
// usage pass ever made.
TEST_F(StepEndProcess, AKilledStartersProcessesDieBeforeItsStepIsReportedEnded) {
    auto daemon = startDaemon();
    const std::string id = startStep(1, "state 4\nchild\norphan\nwait\n");
    site.writeScript(id + ".r", "exit 0\n");
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "orphan ")) << all();
    const int child = recordedPid(site.starterEvents(), "child");
    const int orphan = recordedPid(site.starterEvents(), "orphan");
    ASSERT_GT(child, 1) << all();
    ASSERT_GT(orphan, 1) << all();
    int starter = 0;
    ASSERT_EQ(StatusFile(string(site.execute().c_str()), string(id.c_str())).restoreInt(6, starter),
              0);
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " VACATED")) << all();
    EXPECT_TRUE(ended(child)) << all();
    EXPECT_TRUE(ended(orphan)) << all();
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "Found 2 child processes of the starter " + std::to_string(starter)))
        << all();
    for (int pid : {child, orphan})
        if (!ended(pid)) ::kill(pid, SIGKILL);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// A daemon killed with steps on the machine: the next one takes each step
// up from its status file and every one ends with its right status.
TEST_F(StepEndProcess, AfterAKillEveryStepIsTakenUpAgain) {
    auto first = startDaemon();
    const std::string running = startStep(1, "state 4\nwait\nstate 11\nexit 0\n");
    const std::string lost = startStep(2, "state 4\nwait\n");
    const std::string ended = startStep(3, "state 11\nexit 0\n");
    const std::string adopted = startStep(4, "state 4\nwait\n");
    site.writeScript(adopted + ".r", "exit 0\n");
    const std::string kept = startStep(5, "state 4\nwait\nstate 11\nexit 0\n");
    for (const std::string &id : {running, lost, adopted, kept})
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + ended + " COMPLETED")) << all();
    StatusFile lostFile(string(site.execute().c_str()), string(lost.c_str()));
    int lostPid = 0;
    ASSERT_EQ(lostFile.restoreInt(6, lostPid), 0);
    ASSERT_TRUE(first->killHard(kWaitMs));
    // The second step's starter dies while no daemon runs.
    ASSERT_EQ(::kill(lostPid, SIGKILL), 0);
    // A damaged status file.
    const std::string damaged = "localhost.9.0";
    { std::ofstream(site.execute() + "/job_status." + damaged) << "not a status file"; }
    auto second = startDaemon();
    // The running one answers the ping and ends when it is told.
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "ping " + running)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + running + " RUNNING", 2)) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), running), 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + running + " COMPLETED")) << all();
    // The lost one: a recovery starter, whose death ends it vacated.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + lost + " VACATED")) << all();
    // The ended one is reported again from the terminated directory.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + ended + " COMPLETED", 2)) << all();
    // The adopted starter is watched: killed now, its step gets a recovery
    // starter whose death ends it vacated.
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "ping " + adopted)) << all();
    StatusFile adoptedFile(string(site.execute().c_str()), string(adopted.c_str()));
    int adoptedPid = 0;
    ASSERT_EQ(adoptedFile.restoreInt(6, adoptedPid), 0);
    ASSERT_EQ(::kill(adoptedPid, SIGKILL), 0);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + adopted + " VACATED")) << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Starter " + std::to_string(adoptedPid) +
                                                      ", taken over at start-up, has ended."));
    // The damaged one ends vacated with the failed recovery.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + damaged + " VACATED")) << all();
    for (const std::string &id : {running, lost, ended, adopted})
        EXPECT_TRUE(exists(terminated("job_status", id))) << id;
    // The shutdown tells a starter taken over at start-up, as its own, and
    // waits for its end only until it has come.
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + kept + " RUNNING", 2)) << all();
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "woken SIGTERM"), 1) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + kept + " COMPLETED"), 1) << all();
}

// A status file the next daemon cannot read back (it lacks the starter's
// checkpoint records): the step is asked of its starter, which answers
// its job, and ends through the new daemon as it was told; a starter that
// is gone too, or that answers another step, leaves its step vacated.
TEST_F(StepEndProcess, AStepItsFileCannotRebuildIsTakenFromItsStarter) {
    auto first = startDaemon();
    const std::string asked = startStep(1, "state 4\nwait\nstate 11\nexit 0\n");
    const std::string gone = startStep(2, "state 4\nwait\n");
    const std::string other = startStep(3, "sendjob-misnamed\nstate 4\nwait\n");
    for (const std::string &id : {asked, gone, other})
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(first->killHard(kWaitMs));
    int gonePid = 0, otherPid = 0;
    for (const std::string &id : {asked, gone, other}) {
        StatusFile file(string(site.execute().c_str()), string(id.c_str()));
        ASSERT_EQ(file.remove(19), StatusFile::OK) << id;
        if (id != asked) {
            ASSERT_EQ(file.restoreInt(6, id == gone ? gonePid : otherPid), 0);
        }
    }
    ASSERT_EQ(::kill(gonePid, SIGKILL), 0);
    auto second = startDaemon();
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "sendjob " + asked)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + asked + " RUNNING", 2)) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "ping " + asked), 0) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), asked), 1) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + asked + " COMPLETED")) << all();
    EXPECT_TRUE(waitGone(site.execute() + "/job_status." + asked)) << all();
    EXPECT_TRUE(exists(terminated("job_status", asked))) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + gone + " VACATED")) << all();
    EXPECT_EQ(standin::countLines(events(), "63 " + asked + " VACATED"), 0) << all();
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "sendjob " + other)) << all();
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + other + " VACATED")) << all();
    EXPECT_EQ(standin::countLines(site.log(), "answered elsewhere.1.0"), 1) << all();
    // Its starter is no longer the daemon's to end.
    ::kill(otherPid, SIGKILL);
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}

// A step started down the tree whose file lost its starter's records
// before the daemon was killed (its place in the tree among what could not
// be read back), and whose starter does not give its job: the step ends
// vacated, and the job-queue daemon hears it, also when the daemon knows
// no machine of the name that job-queue daemon goes by.
TEST_F(StepEndProcess, ATreeStepThatCannotBeTakenUpIsReportedToItsJobQueueDaemon) {
    auto first = startDaemon();
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 6;
    // This host's own name is only the alias of a configured machine.
    order.scheddHost = Socket::localHostName().c_str();
    const std::string id = standin::stepIdOf(order);
    // Killed while the step is still pending: its starter has not reported.
    site.writeScript(id, "sendjob-misnamed\nwait\n");
    ASSERT_EQ(standin::sendStartOrder(site.streamPort(), order, standin::TreeOrder{}), 1)
        << all();
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "sendjob-misnamed " + id)) << all();
    ASSERT_TRUE(first->killHard(kWaitMs));
    int starter = 0;
    {
        StatusFile file(string(site.execute().c_str()), string(id.c_str()));
        ASSERT_EQ(file.remove(19), StatusFile::OK);
        ASSERT_EQ(file.restoreInt(6, starter), 0);
    }
    auto second = startDaemon();
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "sendjob " + id)) << all();
    // Up the tree (158) or on its own (63): either reaches the job-queue daemon.
    auto vacated = [&] {
        return standin::countLines(events(), "158 " + id + " localhost=VACATED") +
               standin::countLines(events(), "63 " + id + " VACATED");
    };
    for (long waited = 0; waited < kWaitMs && vacated() == 0; waited += 20) usleep(20000);
    EXPECT_EQ(vacated(), 1) << all();
    ::kill(starter, SIGKILL);
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
}

// What a step's peers claim is checked: RmStartdFiles and CompleteJob only
// from the step's job-queue daemon, JobStatus only from the step's
// starter; each refusal leaves the step as it was and the next request is
// served.
TEST_F(StepEndProcess, RequestsFromOthersThanTheStepsPeersAreRefused) {
    auto daemon = startDaemon();
    const std::string ended = startStep(1, "state 11\nexit 0\n");
    const std::string running = startStep(2, "state 4\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + ended + " COMPLETED")) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + running + " RUNNING")) << all();
    // From 127.0.0.2, another machine.
    for (int number : {17, 89}) {
        SCOPED_TRACE(number);
        auto c = standin::connectFrom("127.0.0.2", "127.0.0.1", site.streamPort());
        ASSERT_TRUE(c);
        string id((number == 17 ? ended : running).c_str());
        c->encode();
        ASSERT_TRUE(Connection::writeHeader(
                        *c, RouteFlag::make(ZQ_ROUTE_SCHEDD, ZQ_ROUTE_STARTD, number), 210) &&
                    c->route(id) && c->endofrecord(1));
        int answer = 0;
        c->decode();
        EXPECT_FALSE(c->skiprecord() && c->route(answer)) << "no answer";
    }
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not the job-queue daemon of step", 2))
        << all();
    EXPECT_TRUE(exists(terminated("job_status", ended)));
    EXPECT_EQ(standin::countLines(site.starterEvents(), "complete " + running), 0);
    // A status of the running step from a process that is not its starter.
    {
        int error = 0;
        auto c = Connection::openUnix(site.unixPath().c_str(), SOCK_STREAM, &error);
        ASSERT_TRUE(c) << error;
        string id(running.c_str());
        std::vector<char> buffer(16, 'x');
        c->encode();
        ASSERT_TRUE(Connection::writeHeader(
                        *c, RouteFlag::make(ZQ_ROUTE_STARTER, ZQ_ROUTE_STARTD, 63), 210) &&
                    c->route(id) && c->routeBytes(buffer) && c->endofrecord(1));
        int answer = 0;
        c->decode();
        EXPECT_FALSE(c->skiprecord() && c->route(answer)) << "no answer";
    }
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not the starter of step " + running))
        << all();
    // The step's own starter with a report that does not decode, or that
    // names another step: answered, the status unchanged.
    const std::string garbled =
        startStep(3, "state 4\ngarbage\nmisnamed\nstate 2\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + garbled + " COMPLETED")) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "garbage " + garbled + " ack 1"), 1);
    EXPECT_EQ(standin::countLines(site.starterEvents(), "misnamed " + garbled + " ack 1"), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Error routing step " + garbled), 2) << all();
    // The ready report still follows a running one.
    EXPECT_EQ(standin::countLines(events(), "63 " + garbled + " STARTING"), 0) << all();
    // The step's own peers are still served.
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), running), 1);
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + running + " COMPLETED")) << all();
    ASSERT_TRUE(standin::sendRmStartdFiles(site.streamPort(), ended));
    EXPECT_TRUE(standin::waitForLines(site.log(), "Removing status files:")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// At start-up the execute directory keeps what belongs to a step and the
// core files and erases the rest, following no link; a status file that is
// not the daemon's own is not taken up but removed.
TEST_F(StepEndProcess, AtStartTheExecuteDirectoryIsCleaned) {
    const std::string e = site.execute();
    const std::string outside = site.dir() + "/outside";
    std::ofstream(outside) << "kept";
    std::ofstream(e + "/job_usage.localhost.50.0") << "no status file";
    std::ofstream(e + "/core") << "a core";
    std::ofstream(e + "/stray") << "stray";
    ASSERT_EQ(mkdir((e + "/localhost.51.0").c_str(), 0755), 0);
    std::ofstream(e + "/localhost.51.0/file") << "left over";
    ASSERT_EQ(symlink(outside.c_str(), (e + "/link").c_str()), 0);
    ASSERT_EQ(symlink(site.dir().c_str(), (e + "/localhost.52.0").c_str()), 0);
    const std::string foreign = e + "/job_status.localhost.53.0";
    std::ofstream(foreign) << "a user's file";
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    auto daemon = startDaemon();
    for (const char *gone :
         {"job_usage.localhost.50.0", "stray", "localhost.51.0", "link", "localhost.52.0"})
        EXPECT_FALSE(exists(e + "/" + gone)) << gone;
    EXPECT_TRUE(exists(e + "/core"));
    EXPECT_TRUE(exists(outside));
    EXPECT_TRUE(exists(site.dir() + "/Tarv_config")) << "the linked directory is untouched";
    EXPECT_FALSE(exists(foreign)) << "a user's file at a step file's name goes";
    EXPECT_TRUE(standin::waitForLines(site.log(), "is not a file of this daemon"));
    EXPECT_EQ(standin::countLines(events(), "localhost.53.0"), 0);
    struct stat st {};
    ASSERT_EQ(stat((e + "/terminated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

bool processGone(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool waitUntil(const std::function<bool()> &done) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        if (done()) return true;
        usleep(10000);
    }
    return done();
}

// The pid a "child <pid>" line of the starter's events names for a step
// (the children are recorded in the order the steps' scripts ran them).
int childOf(const std::string &events, int nth) {
    std::ifstream in(events);
    int seen = 0;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("child ", 0) == 0 && seen++ == nth) return std::atoi(line.c_str() + 6);
    return -1;
}

// With process tracking on the machine's freezer hierarchy: a group per
// starter; what a step left behind dies with its starter while a sibling
// step's processes live on; at the shutdown the daemon's groups go, another
// daemon's group and the hierarchy's mount stay.
TEST_F(StepEndProcess, ProcessTrackingInTheFreezerHierarchy) {
    const std::string root = "/sys/fs/cgroup/freezer";
    if (!exists(root + "/tasks") || geteuid() != 0)
        GTEST_SKIP() << "no cgroup-v1 freezer hierarchy at " << root;
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + root + "\n");
    const std::string top = root + "/Tarv";
    mkdir(top.c_str(), 0755);
    // A group of a daemon that still runs (this test).
    const std::string other = top + "/" + std::to_string(getpid());
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    auto daemon = startDaemon({("TARV_STARTER_STANDIN_FREEZER=" + root).c_str()});
    const std::string own = top + "/" + std::to_string(daemon->pid());
    EXPECT_TRUE(exists(own + "/tasks")) << all();
    const std::string ended = startStep(1, "state 4\nchild\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "child ")) << all();
    const std::string sibling = startStep(2, "state 4\nchild\nwait\n");
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "child ", 2)) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "untracked"), 0) << all();
    const int endedChild = childOf(site.starterEvents(), 0);
    const int siblingChild = childOf(site.starterEvents(), 1);
    int endedStarter = 0, siblingStarter = 0;
    ASSERT_EQ(StatusFile(string(site.execute().c_str()), string(ended.c_str()))
                  .restoreInt(6, endedStarter),
              0);
    ASSERT_EQ(StatusFile(string(site.execute().c_str()), string(sibling.c_str()))
                  .restoreInt(6, siblingStarter),
              0);
    const std::string endedGroup = own + "/" + std::to_string(endedStarter);
    const std::string siblingGroup = own + "/" + std::to_string(siblingStarter);
    EXPECT_TRUE(exists(endedGroup)) << all();
    EXPECT_TRUE(exists(siblingGroup)) << all();
    // The first step ends: its leftover child is killed, its group goes.
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), ended), 1);
    EXPECT_TRUE(waitUntil([&] { return !exists(endedGroup); })) << all();
    EXPECT_TRUE(waitUntil([&] { return processGone(endedChild); })) << all();
    EXPECT_FALSE(processGone(siblingChild));
    EXPECT_TRUE(exists(siblingGroup));
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    EXPECT_TRUE(waitUntil([&] { return processGone(siblingChild); })) << all();
    EXPECT_FALSE(exists(own)) << all();
    EXPECT_TRUE(exists(other));
    EXPECT_TRUE(exists(root + "/tasks"));
    EXPECT_EQ(rmdir(other.c_str()), 0);
    if (!processGone(siblingChild)) ::kill(siblingChild, SIGKILL);
    if (!processGone(endedChild)) ::kill(endedChild, SIGKILL);
    rmdir(top.c_str());  // unless another daemon's groups are in it
}

// A preempted step's processes are frozen in its starter's group, and the
// starter is told; the resume thaws them before the starter hears of it.
TEST_F(StepEndProcess, APreemptedStepsGroupStaysFrozenUntilTheStepIsResumed) {
    const std::string root = "/sys/fs/cgroup/freezer";
    if (!exists(root + "/tasks") || geteuid() != 0)
        GTEST_SKIP() << "no cgroup-v1 freezer hierarchy at " << root;
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + root + "\n");
    auto daemon = startDaemon({("TARV_STARTER_STANDIN_FREEZER=" + root).c_str()});
    const std::string id = startStep(1, "state 4\nchild\nwait\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "child ")) << all();
    const int child = childOf(site.starterEvents(), 0);
    int starter = 0;
    ASSERT_EQ(StatusFile(string(site.execute().c_str()), string(id.c_str())).restoreInt(6, starter),
              0);
    const std::string state = root + "/Tarv/" + std::to_string(daemon->pid()) + "/" +
                              std::to_string(starter) + "/freezer.state";
    auto stateIs = [&](const char *word) { return readFile(state).rfind(word, 0) == 0; };
    ASSERT_TRUE(stateIs("THAWED")) << readFile(state) << all();
    standin::StepOrder order;
    order.stepId = id;
    order.code = 95;
    EXPECT_EQ(standin::sendStepOrder(site.streamPort(), order), 0);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "preempt " + id + " 0")) << all();
    EXPECT_TRUE(stateIs("FROZEN")) << readFile(state) << all();
    order.code = 96;
    EXPECT_EQ(standin::sendStepOrder(site.streamPort(), order), 0);
    EXPECT_TRUE(standin::waitForLines(site.starterEvents(), "unpreempt " + id)) << all();
    EXPECT_TRUE(stateIs("THAWED")) << readFile(state) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
    EXPECT_TRUE(waitUntil([&] { return processGone(child); })) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
    if (!processGone(child)) ::kill(child, SIGKILL);
}

// A daemon killed under a tracked step: the next one takes the step up,
// and when its starter ends, its group in the dead daemon's group goes
// with what it held, and then the dead daemon's group itself.
TEST_F(StepEndProcess, ATakenOverStartersFreezerGroupGoesWithItsEnd) {
    const std::string root = "/sys/fs/cgroup/freezer";
    if (!exists(root + "/tasks") || geteuid() != 0)
        GTEST_SKIP() << "no cgroup-v1 freezer hierarchy at " << root;
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + root + "\n");
    const std::vector<string> env{("TARV_STARTER_STANDIN_FREEZER=" + root).c_str()};
    const std::string top = root + "/Tarv";
    auto first = startDaemon(env);
    const std::string dead = top + "/" + std::to_string(first->pid());
    const std::string id = startStep(1, "state 4\nchild\nwait\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "child ")) << all();
    EXPECT_EQ(standin::countLines(site.starterEvents(), "untracked"), 0) << all();
    const int child = childOf(site.starterEvents(), 0);
    int starter = 0;
    ASSERT_EQ(StatusFile(string(site.execute().c_str()), string(id.c_str())).restoreInt(6, starter),
              0);
    const std::string group = dead + "/" + std::to_string(starter);
    ASSERT_TRUE(exists(group)) << all();
    ASSERT_TRUE(first->killHard(kWaitMs));
    auto second = startDaemon(env);
    ASSERT_TRUE(standin::waitForLines(site.starterEvents(), "ping " + id)) << all();
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 2)) << all();
    EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    EXPECT_TRUE(waitUntil([&] { return !exists(group); })) << all();
    EXPECT_TRUE(waitUntil([&] { return !exists(dead); })) << all();
    EXPECT_TRUE(processGone(child)) << all();
    // The new daemon's own group is still in place while it runs.
    EXPECT_TRUE(exists(top + "/" + std::to_string(second->pid())));
    ASSERT_EQ(second->signal(SIGTERM), 0);
    EXPECT_EQ(second->exitCode(kWaitMs), 0) << all();
    if (!processGone(child)) ::kill(child, SIGKILL);
    rmdir(group.c_str());
    rmdir(dead.c_str());
    rmdir(top.c_str());  // unless another daemon's groups are in it
}

// A freezer root that cannot be mounted ends the daemon with 1.
TEST_F(StepEndProcess, AFreezerThatCannotBeMountedEndsTheDaemon) {
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + site.dir() + "/no/such/root\n");
    std::remove(site.log().c_str());
    auto daemon = site.start(TARV_STARTD);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 1);
    EXPECT_EQ(standin::countLines(site.log(), "Unable to mount freezer file system."), 1)
        << readFile(site.log());
}

// A freezer root whose groups never get the kernel's files (no freezer
// controller behind them): the starter cannot be registered, the failure
// line carries the errno the registration recorded on the starting thread,
// and the daemon drains; the step still runs and the daemon ends cleanly.
TEST_F(StepEndProcess, AStarterThatCannotBeTrackedDrainsTheDaemon) {
    const std::string root = site.dir() + "/freezer";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/Tarv").c_str(), 0755), 0);
    for (const char *file : {"/tasks", "/Tarv/tasks", "/Tarv/freezer.state"})
        std::ofstream(root + file) << "";
    site.configure("PROCESS_TRACKING = true\nFREEZER_ROOT = " + root + "\n");
    auto daemon = startDaemon();
    const std::string id = startStep(1, "state 4\nwait\n");
    EXPECT_TRUE(standin::waitForLines(site.log(), "Process tracking failure occured for Step " +
                                                      id + ", rc=1, errno=" +
                                                      std::to_string(ENOENT) + ". "))
        << all();
    EXPECT_TRUE(standin::waitForLines(site.log(), "Drained; no step is started")) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}

// Status files that cannot be written (a full execute file system): a
// recovery starter whose pid cannot be saved is killed and its step ends
// vacated; the first failure drains the daemon, and the administrators are
// mailed once for all of them.
TEST_F(StepEndProcess, AFullExecuteDiskEndsRecoveredStepsAndMailsOnce) {
    if (geteuid() != 0 || mount("tmpfs", site.execute().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted on the execute directory";
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{site.execute()};
    const std::string mails = site.dir() + "/mails";
    site.write("mail.sh", "#!/bin/sh\ncat >> " + mails + "\n");
    site.configure("MAIL_PROGRAM = /bin/sh " + site.dir() + "/mail.sh\nTARV_ADMIN = root\n");
    auto daemon = startDaemon();
    const std::string first = startStep(1, "state 4\nwait\nexit 0\n");
    const std::string second = startStep(2, "state 4\nwait\nexit 0\n");
    for (const std::string &id : {first, second}) {
        site.writeScript(id + ".r", "exit 0\n");
        ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    }
    {
        std::ofstream fill(site.execute() + "/filler");
        std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               fill.flush()) {
        }
    }
    // Each starter ends without a report; its recovery starter's pid cannot
    // be saved.
    const char *drained = "Drained; no step is started until it is resumed.";
    for (const std::string &id : {first, second}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(standin::sendCompleteJob(site.streamPort(), id), 1);
        EXPECT_TRUE(standin::waitForLines(site.log(),
                                          "JOB_RECOVERY: " + id + " can't to write status file"))
            << all();
        EXPECT_TRUE(standin::waitForLines(site.log(), drained)) << all();
        EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " VACATED")) << all();
    }
    // A start order whose status file cannot be written fails too, without
    // a second mail.
    StartOrder order;
    order.machine = ".";
    order.jobNumber = 3;
    EXPECT_EQ(standin::sendJobStart(site.streamPort(), order), 0);
    EXPECT_TRUE(standin::waitForLines(
        site.log(), "The status file " + site.execute() + "/job_status.localhost.3.0 cannot be"))
        << all();
    EXPECT_TRUE(standin::waitForLines(mails, "is being drained.")) << readFile(mails);
    EXPECT_EQ(standin::countLines(site.log(), drained), 1) << all();
    EXPECT_EQ(standin::countLines(mails, "Subject: Tarvex Problem"), 1) << readFile(mails);
    EXPECT_EQ(standin::countLines(mails, "Error attempting to write a status file on"), 1);
    EXPECT_EQ(standin::countLines(mails, "*** The last 20 lines of the \"StartdLog\" logfile"), 1)
        << readFile(mails);
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}
// A verify down the tree (55), as a restarted job-queue daemon sends it
// for the steps its queue holds: a running step of the order's dispatch
// reports its status again, an ended one is re-reported from its kept
// file, and a step this machine has no data for (unknown, or of another
// dispatch) comes back to the job-queue daemon as a failure with bit 8.
TEST_F(StepEndProcess, AVerifyReportsTheStepOrTellsThatItIsNotHere) {
    auto daemon = startDaemon();
    const int port = site.streamPort();
    const int64_t dispatched = StartOrder{}.dispatchTime;
    const std::string unknown = "localhost.77.0";
    ASSERT_TRUE(standin::sendTreeCommand(port, unknown, 55, dispatched));
    EXPECT_TRUE(standin::waitForLines(events(), "102 " + unknown + " localhost 8")) << all();

    const std::string go = site.dir() + "/verified";
    const std::string id = startStep(1, "state 4\nuntil " + go + "\nstate 11\nexit 0\n");
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING")) << all();
    ASSERT_TRUE(standin::sendTreeCommand(port, id, 55, dispatched));
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " RUNNING", 2)) << all();
    std::ofstream(go).put('\n');
    ASSERT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED")) << all();
    ASSERT_TRUE(standin::sendTreeCommand(port, id, 55, dispatched));
    EXPECT_TRUE(standin::waitForLines(events(), "63 " + id + " COMPLETED", 2)) << all();
    ASSERT_TRUE(standin::sendTreeCommand(port, id, 55, dispatched + 1));
    EXPECT_TRUE(standin::waitForLines(events(), "102 " + id + " localhost 8")) << all();
    EXPECT_EQ(standin::countLines(events(), "102 "), 2) << all();
    ASSERT_EQ(daemon->signal(SIGTERM), 0);
    EXPECT_EQ(daemon->exitCode(kWaitMs), 0) << all();
}
}  // namespace
