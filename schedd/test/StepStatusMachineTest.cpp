// The step status machine on a daemon object of the test process: a step
// of two machines (m1 primary, m2) in a given state, one machine's report,
// and what follows: the step's state, that machine's status, the orders
// queued to the machines and the report to the central manager, all read
// off the daemon's log, which records every order and report it makes.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/config/ZqMCluster.h"
#include "runtime/model/Task.h"
#include "schedd/LmDaemon.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/ApiListenerStandin.h"
#include "testing/LogCapture.h"
#include "testing/ReservedPort.h"
#include "testing/SubmitStandinSite.h"

namespace {
using schedd_test::assignMachines;
using schedd_test::makeJob;

// Sets up the process-wide daemon these tests share. The order counts: the model is installed
// first, the configuration is written, read and installed next, and only then is LmDaemon
// constructed and published through the static pointers.
struct Daemon {
    schedd_test::ScratchSite site{"schedd-status", "m1: type = machine\nm2: type = machine\n",
                                  false};
    LmDaemon *daemon = nullptr;
    Daemon() {
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        site.write("Tarv_config", "SPOOL = " + site.spool + "\nADMIN_FILE = " + site.dir +
                                      "/Tarv_admin\nMAIL_PROGRAM = " + site.dir + "/mail.sh\n");
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // install hands back the configuration it replaces, or null if there was none; the
        // reference to the old one is given up here.
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
        daemon = new LmDaemon(1);
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
    }
};

// Never destroyed (the daemon's threads may run until the end): its site
// goes at exit.
Daemon &theDaemon() {
    // A static pointer is initialised once, on the first call, and no destructor runs for its
    // target at exit. That is why the site's directory is registered for removal separately.
    static Daemon *d = [] {
        auto *made = new Daemon;
        schedd_test::removeAtExit(made->site.dir);
        return made;
    }();
    return *d;
}

// Interactive is a property of the job and Parallel one of the step: stepIn changes the job's kind
// for the first and the step's type for the second, so an Interactive step is still SERIAL.
enum Kind { Batch, Interactive, Parallel };

// A registered step of the given kind in state, m1 at primary and m2 at
// other.
ScheddStep *stepIn(Kind kind, int state, int primary, int other) {
    // Each call takes a new job number, which makes the step ids differ, so a search of the shared
    // log by id finds the lines of one step.
    static int number = 0;
    LmJob *job = makeJob("status", ++number, {Step::STATE_IDLE});
    job->setSchedulerId("");
    if (kind == Interactive) job->setKind(Job::INTERACTIVE);
    EXPECT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    assignMachines(*step, {{"m1", primary}, {"m2", other}});
    step->setJobType(kind == Parallel ? Step::PARALLEL : Step::SERIAL);
    step->stepVars().flags = StepVars::RESTARTABLE;
    step->setDispatchTime(5000);
    ScheddStep *record = theDaemon().daemon->registry().findStep(step->id(), "test");
    // The test's own reference to the job ends here; from now on the job is reached through the
    // record. The caller gives the record back with rel_stepRef("test").
    job->rel_ref("test");
    record->Lock("test");
    record->createMachineList();
    theDaemon().daemon->registry().requeueStep(record, state);
    // The dispatch data goes with the entry into the queue: given back.
    if (record->step()->machineCount() == 0) {
        // The same machines and codes go in again and the record's list is rebuilt from them,
        // because codeOf and the reports find a machine by its index in that list: m1 is 0 and m2
        // is 1.
        assignMachines(*record->step(), {{"m1", primary}, {"m2", other}});
        record->createMachineList();
    }
    record->UnLock("test");
    return record;
}

int codeOf(ScheddStep *record, int i) {
    return record->step()->machineStatus(record->machine(i))->state();
}

bool logged(const LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// A line about step id that holds text.
bool loggedFor(const LogCapture &log, const std::string &id, const std::string &text) {
    // The blank after the id keeps an id ending in .1 from matching one that ends in .10. Both
    // texts must be on the same line, in whatever order.
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos && l.find(id + " ") != std::string::npos)
            return true;
    return false;
}

constexpr const char *kNone = "";

// Each row builds a fresh step with stepIn, passes one machine code to updateJobStatus and
// compares what follows. Two rows show how the other machine counts: in state 21 a report of 18
// from m2 leaves the step at 21 while m1 is at 4, but moves it to 20 when m1 is already at 18.
TEST(StepStatusMachine, EachReportMovesTheStepAsItsRowSays) {
    theDaemon();
    // One capture for the whole table, kept past the test: the orders'
    // sending threads log after their row. Each row reads its own step's
    // lines.
    static LogCapture &log = *new LogCapture(D::ALWAYS | D::JOBFLOW | D::COMMAND | D::HIERARCHICAL);
    // The kind can decide the outcome: from state 3 with both machines at 4, code 12 from m2 takes
    // a Batch step to 5 and the machine to 0 with a vacate order, but an Interactive step to 6 and
    // the machine to 13 with a remove order.
    struct Row {
        const char *name;
        Kind kind;
        int state, primary, other;  // before
        int index, code;            // the report
        int stateAfter, codeAfter;  // the step, the reporting machine
        const char *order;          // an order queued (log text) or kNone
        const char *report;         // the central manager's report or kNone
    } rows[] = {
        {"pending, one machine took it", Batch, 1, 1, 1, 0, 2, 1, 2, kNone, kNone},
        {"pending, running on the primary", Batch, 1, 1, 1, 0, 4, 3, 4, kNone, "RUNNING to CM"},
        {"interactive, every machine took it", Interactive, 1, 1, 2, 0, 2, 3, 2, kNone,
         "RUNNING to CM"},
        {"starting, running on the other", Batch, 2, 2, 2, 1, 4, 2, 4, kNone, kNone},
        {"running, the other completes", Batch, 3, 4, 4, 1, 11, 3, 11, kNone, kNone},
        {"parallel, the primary completes", Parallel, 3, 4, 4, 0, 11, 4, 11, "Send CompleteJobCmd",
         kNone},
        {"batch rejected", Batch, 3, 4, 4, 1, 12, 5, 0, "queueing vacate order to m1", kNone},
        {"interactive rejected", Interactive, 3, 4, 4, 1, 12, 6, 13,
         "queueing remove order to m1", kNone},
        {"removed", Batch, 3, 4, 4, 1, 13, 6, 13, "queueing remove order to m1", kNone},
        {"batch machine failed", Batch, 3, 4, 4, 1, 14, 7, 0, "queueing vacate order to m1",
         kNone},
        {"interactive machine failed", Interactive, 3, 4, 4, 1, 14, 6, 13,
         "queueing remove order to m1", kNone},
        {"batch vacated", Batch, 3, 4, 4, 1, 15, 7, 0, "queueing vacate order to m1", kNone},
        {"system removed", Batch, 3, 4, 4, 1, 16, 6, 13, "queueing remove order to m1", kNone},
        {"a code of no transition is stored", Batch, 3, 4, 4, 1, 7, 3, 7, kNone, kNone},
        {"a code above 18 is ignored", Batch, 3, 4, 4, 1, 19, 3, 19, kNone, kNone},
        {"preempt pending, all but the primary", Parallel, 21, 4, 4, 1, 18, 21, 18, kNone,
         kNone},
        {"preempt pending, the last one", Batch, 21, 18, 4, 1, 18, 20, 18, kNone,
         "PREEMPTED to CM"},
        {"preempted, one runs again", Batch, 20, 18, 18, 1, 4, 22, 4, kNone, kNone},
        {"resume pending, all run", Batch, 22, 4, 18, 1, 4, 3, 4, kNone, "JOB_RESUMED to CM"},
        {"remove pending, a completion", Batch, 6, 4, 4, 1, 11, 6, 13,
         "queueing remove order to m1", kNone},
        {"vacate pending, a report", Batch, 7, 4, 4, 1, 4, 7, 10, "queueing vacate order to m1",
         kNone},
        {"reject pending, a completion", Batch, 5, 4, 4, 1, 11, 5, 0,
         "queueing vacate order to m1", kNone},
        {"idle, a batch reject changes nothing", Batch, 0, 0, 0, 1, 12, 0, 12, kNone, kNone},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ScheddStep *record = stepIn(r.kind, r.state, r.primary, r.other);
        const std::string id = record->stepId().c_str();
        record->Lock("test");
        // The code is stored on the machine before updateJobStatus sees it, so a report that
        // causes no transition still leaves it behind: the rows for 7 and 19 expect those very
        // codes afterwards.
        record->step()->machineStatus(record->machine(r.index))->state(r.code);
        EXPECT_EQ(theDaemon().daemon->updateJobStatus(record, r.code, r.index), 1);
        EXPECT_EQ(record->step()->state(), r.stateAfter);
        // A transition may give the machines back; with none left there is no index to look up,
        // and the row's machine code goes unchecked.
        if (record->step()->machineCount() > 0) {
            EXPECT_EQ(codeOf(record, r.index), r.codeAfter);
        }
        record->UnLock("test");
        if (*r.order) {
            EXPECT_TRUE(loggedFor(log, id, r.order));
        } else {
            EXPECT_FALSE(loggedFor(log, id, "queueing"));
        }
        if (*r.report) {
            // The id stands in parentheses with the report right behind it, so one search proves
            // both the step and the state told.
            EXPECT_TRUE(logged(log, "doTellCM: (" + id + ")" + r.report));
        } else {
            EXPECT_FALSE(logged(log, "doTellCM: (" + id + ")"));
        }
        record->rel_stepRef("test");
    }
}

// fsmCheck works from three numbers: the step's state, the machine's stored code and the code
// received. Refused are 4 and 3 in state 21 from a machine already at 18; the same machine may
// still report 11, and a machine at 4 may repeat 4.
TEST(StepStatusMachine, APreemptedMachineMayNotRunAgainWhileThePreemptionWaits) {
    struct Case {
        int state, stored, received;
        bool accepted;
    } cases[] = {
        {21, 18, 4, false}, {21, 18, 3, false}, {21, 4, 4, true},
        {21, 18, 11, true}, {3, 18, 4, true},   {20, 18, 4, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LmDaemon::fsmCheck(c.state, c.stored, c.received), c.accepted)
            << c.state << " " << c.stored << " " << c.received;
}
}  // namespace

namespace {
TEST(StepStatusMachine, AStepEndedTwiceCountsOnceForItsJob) {
    theDaemon();
    // Not runnable, then removed: the job's other step is still to come,
    // so the job must not end.
    LmJob *job = makeJob("twice", 1000, {Step::STATE_IDLE, Step::STATE_IDLE});
    ASSERT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    JobStep::Cursor cursor = nullptr;
    Step *first = job->getFirstJobStep(cursor);
    ScheddStep *record = theDaemon().daemon->registry().findStep(first->id(), "test");
    job->rel_ref("test");
    ASSERT_NE(record, nullptr);
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    record->Lock("test");
    // The step ends twice, first as not runnable and then through removeStep. Its final state is
    // the second one, but the job's count of completed steps must go up once: at 2 it would equal
    // the job's two steps while the other is still idle.
    theDaemon().daemon->registry().requeueStep(record, Step::STATE_NOT_RUN);
    theDaemon().daemon->removeStep(record, nullptr);
    EXPECT_EQ(record->step()->state(), Step::STATE_REMOVED);
    EXPECT_EQ(record->job()->completedCount(), 1);
    record->UnLock("test");
    EXPECT_FALSE(logged(log, "TERMINATE_JOB: Job twice.1000 "));
    record->rel_stepRef("test");
}
}  // namespace

namespace {
int loggedCount(const LogCapture &log, const std::string &text) {
    int n = 0;
    for (const std::string &l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
}

// Polls up to 3,000 times with 10 ms between, about 30 seconds, for work done on other threads. It
// returns as soon as the count reaches times, so lines beyond that number are not noticed.
bool waitLogged(const LogCapture &log, const std::string &text, int times = 1) {
    for (int i = 0; i < 3000; ++i) {
        if (loggedCount(log, text) >= times) return true;
        usleep(10000);
    }
    return false;
}

// The launcher of an interactive job hears of its step on its machine's
// API port: once when it answers, three times at most when it does not.
TEST(StepStatusMachine, TheLaunchersNoticeIsTriedThreeTimesAtMost) {
    theDaemon();
    // The launcher's host must be a known machine, or tellAPI reports that it is unable to send,
    // as the test with nowhere.invalid shows.
    Machine::add_machine(string("127.0.0.1"));
    struct Case {
        const char *name;
        bool listening;
        standin::ApiListener::Mode mode;
        int notices, refusals;
        bool givenUp;
    } cases[] = {
        {"the launcher answers", true, standin::ApiListener::Answer, 1, 0, false},
        {"the launcher refuses", true, standin::ApiListener::Refuse, 0, 3, true},
        {"the launcher is gone", false, standin::ApiListener::Answer, 0, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A port is reserved in every row, so the row without a listener still has a port number
        // to try, one that the test itself leaves unanswered.
        standin::ReservedPort port;
        const std::string listenerDir = schedd_test::scratchDir("api-listener");
        schedd_test::removeAtExit(listenerDir);
        const std::string events = listenerDir + "/events";
        std::unique_ptr<standin::ApiListener> listener;
        if (c.listening) {
            listener = std::make_unique<standin::ApiListener>("127.0.0.1", port.port(), c.mode,
                                                              events);
            ASSERT_TRUE(listener->listening());
        }
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        ScheddStep *record = stepIn(Interactive, Step::STATE_RUNNING, 4, 4);
        Job *job = record->step()->job();
        job->setSubmitHost("127.0.0.1");
        job->setApiPort(port.port());
        const std::string id = record->stepId().c_str();
        record->Lock("test");
        theDaemon().daemon->tellAPI(record);
        record->UnLock("test");
        // This line is logged in all three rows, even with nobody listening, so it shows that the
        // notice was handed on and not that it arrived.
        EXPECT_TRUE(logged(log, "tellAPI: Sent state RUNNING to 127.0.0.1"));
        // The counts below hold only once the attempts are over, so each row first waits for its
        // own end: the giving-up line in the log, or the notice in the listener's file.
        if (c.givenUp)
            EXPECT_TRUE(waitLogged(log, "API_EVENT: Maximum retries exceeded for step " + id));
        else
            EXPECT_TRUE(standin::waitForLines(events, std::string("notice ") + job->id().c_str() + " " + id));
        EXPECT_EQ(standin::countLines(events, "notice "), c.notices);
        EXPECT_EQ(standin::countLines(events, "refused " + id), c.refusals);
        // Three tries are one first attempt and two retries, hence 2 for a launcher that does not
        // accept and 0 for one that answers at once.
        EXPECT_EQ(loggedCount(log, "Retrying notification"), c.givenUp ? 2 : 0);
        record->rel_stepRef("test");
    }
}

// A launcher whose submitting machine is not a machine of the cluster
// hears nothing; an APINotify that ends, delivered or not, removes the
// step on the launcher's own machine.
TEST(StepStatusMachine, TheLaunchersMachineLetsGoOfTheStepAfterItsNotice) {
    theDaemon();
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    ScheddStep *nowhere = stepIn(Interactive, Step::STATE_RUNNING, 4, 4);
    nowhere->step()->job()->setSubmitHost("nowhere.invalid");
    nowhere->Lock("test");
    theDaemon().daemon->tellAPI(nowhere);
    theDaemon().daemon->tellISS(nowhere);
    nowhere->UnLock("test");
    EXPECT_TRUE(logged(log, "tellAPI: Unable to send state RUNNING to nowhere.invalid"));
    EXPECT_TRUE(logged(log, "tellISS: Unable to queue APINotifyOutboundTx to nowhere.invalid"));
    nowhere->rel_stepRef("test");

    ScheddStep *record = stepIn(Interactive, Step::STATE_RUNNING, 4, 4);
    record->step()->job()->setSubmitHost("m2");
    // The notice is expected to fail on this port, which covers the undelivered case: the step
    // must be removed on m2 even though its launcher was not told.
    record->step()->job()->setApiPort(1);
    const std::string id = record->stepId().c_str();
    record->Lock("test");
    theDaemon().daemon->tellISS(record);
    record->UnLock("test");
    EXPECT_TRUE(logged(log, "tellISS: Sending APINotifyOutboundTx to m2"));
    EXPECT_TRUE(waitLogged(log, "API_EVENT: Maximum retries exceeded for step " + id));
    EXPECT_TRUE(waitLogged(log, "Step " + id + " is forced to REMOVED on m2"));
    record->rel_stepRef("test");
}
}  // namespace

namespace {
// An interactive job that cannot run: every step ends not runnable (no
// longer idle), its launcher is told and the central manager is not.
TEST(StepStatusMachine, AJobThatCannotRunEndsEveryStepNotRunnable) {
    theDaemon();
    LmJob *job = makeJob("notrun", 2000, {Step::STATE_IDLE, Step::STATE_IDLE});
    job->setSchedulerId("");
    job->setKind(Job::INTERACTIVE);
    job->setSubmitHost("nowhere.invalid");
    ASSERT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    // The registry is shared with the other tests, so only the change in its counts means
    // anything. The first reading is taken after insertJob, when this job's two steps are already
    // counted as idle.
    const StepCounts before = theDaemon().daemon->registry().stepCounts();
    theDaemon().daemon->dontRun(job, string("Cannot get the job's credentials."));
    JobStep::Cursor cursor = nullptr;
    for (Step *step = job->getFirstJobStep(cursor); step; step = job->getNextJobStep(cursor)) {
        EXPECT_EQ(step->state(), Step::STATE_NOT_RUN) << step->id().c_str();
        EXPECT_EQ(step->completionCode(), 1002);
        EXPECT_NE(std::string(step->messages().c_str()).find("Cannot get the job's credentials."),
                  std::string::npos);
    }
    const StepCounts after = theDaemon().daemon->registry().stepCounts();
    EXPECT_EQ(after.idle, before.idle - 2);
    EXPECT_EQ(loggedCount(log, "NOT_RUN: Forwarding NOTRUN to API."), 2);
    EXPECT_EQ(loggedCount(log, "tellAPI: Unable to send state NOT_RUN to nowhere.invalid"), 2);
    EXPECT_EQ(loggedCount(log, "to CM"), 0);
    job->rel_ref("test");
}

TEST(StepStatusMachine, TheStepsOfAFailedClusterAreVacated) {
    theDaemon();
    LogCapture log(D::ALWAYS | D::JOBFLOW);
    ScheddStep *running = stepIn(Batch, Step::STATE_RUNNING, 4, 4);
    const string id = running->stepId();
    auto *ids = new std::vector<string>{id, string("gone.1.0")};
    // Called directly and not on a thread of its own, so the state can be checked as soon as it
    // returns. The second id belongs to no step and should leave just a log line.
    LmDaemon::forceVacatesThread(ids);
    EXPECT_EQ(running->step()->state(), Step::STATE_VACATE_PENDING);
    EXPECT_TRUE(logged(log, "Could not find corresponding ScheddStep for gone.1.0"));
    running->rel_stepRef("test");
}
}  // namespace

namespace {
TEST(StepStatusMachine, OtherClustersHearOfAStepOnlyWhileUpAndInContact) {
    theDaemon();
    LogCapture log(D::ALWAYS | D::MULTICLUSTER);
    ScheddStep *record = stepIn(Batch, Step::STATE_RUNNING, 4, 4);
    auto *east = new ZqMCluster("east");
    auto *west = new ZqMCluster("west");
    // Both clusters are up; the bit 0x8 is the one difference between them. Reports are expected
    // to be tried for east and to skip west.
    east->setFlags(ZqMCluster::UP | 0x8);
    west->setFlags(ZqMCluster::UP);
    record->Lock("test");
    record->step()->addStepCluster(east);
    record->step()->addStepCluster(west);
    LmDaemon &d = *theDaemon().daemon;
    struct {
        int state;
        int code;  // 0: no code for another cluster
    } rows[] = {{Step::STATE_PENDING, 179}, {Step::STATE_RUNNING, 175},
                {Step::STATE_REMOVED, 176}, {Step::STATE_VACATED, 177},
                {Step::STATE_REJECTED, 174}, {Step::STATE_PREEMPTED, 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(Step::stateName(row.state));
        d.tellClusterCMs(record, row.state);
        if (row.code == 0) {
            EXPECT_TRUE(logged(log, "is not reported to the central manager of cluster east"));
            continue;
        }
        // Nothing is delivered here, yet the line that says so carries the code chosen for the
        // state: Report 179 for STATE_PENDING, for example. Its absence for west shows that west
        // was passed over.
        const std::string sent = "Report " + std::to_string(row.code) + " is not sent to cluster ";
        EXPECT_TRUE(logged(log, sent + "east"));
        EXPECT_FALSE(logged(log, sent + "west"));
    }
    d.tellClusterCMs(record, Step::STATE_COMPLETED, 3);
    EXPECT_TRUE(logged(log, "Report 178 is not sent to cluster east"));
    d.tellClusterCMs(record, Step::STATE_REJECTED, string("m1"));
    // A single copy, so that begin and end below belong to the same vector. Two matches are
    // wanted: one from the table's STATE_REJECTED row and one from the call with a machine name,
    // which uses the same code 174.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &l) {
                                return l.find("Report 174 is not sent to cluster east") !=
                                       std::string::npos;
                            }),
              2);
    record->UnLock("test");
    record->rel_stepRef("test");
}
}  // namespace
