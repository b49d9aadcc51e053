// The start of a decoded step on a daemon object of the test process: the
// checks that refuse it and the reject count at the configured limit, and
// the per-machine decision of the tree commands (which machines get the
// order, which are only listed, and the status each takes).
#include <signal.h>

#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/model/Task.h"
#include "runtime/net/HierarchicalCommunique.h"
#include "schedd/LmDaemon.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/ThreadCap.h"

namespace {
using schedd_test::assignMachines;
using schedd_test::makeJob;

// A daemon object whose configuration the test writes.
struct Daemon {
    schedd_test::ScratchSite site{"schedd-dispatch",
                                  "m1: type = machine\nm2: type = machine\nm3: type = machine\n"
                                  "m4: type = machine\n",
                                  false};
    LmDaemon *daemon = nullptr;
    Daemon() {
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        // The order matters: the configuration is written and installed before the daemon object
        // is made, and only then is that object made the process's own.
        configure("");
        daemon = new LmDaemon(1);
        adopt();
    }
    // Each call writes the whole file again, so settings of an earlier case do not linger, and
    // configure("") goes back to the base lines alone.
    void configure(const std::string &extra) {
        site.write("Tarv_config", "SPOOL = " + site.spool + "\nADMIN_FILE = " + site.dir +
                                      "/Tarv_admin\nMAIL_PROGRAM = " + site.dir + "/mail.sh\n" +
                                      extra);
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // install hands back the configuration it replaced, if there was one, and the reference to
        // it must be released here.
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
    }
    // The process-wide pointers and the local route kind are set together, so that code going
    // through either one meets this daemon. theDaemon() repeats this on each call because another
    // test's daemon object may have taken them over in between.
    void adopt() {
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
    }
};

// Never destroyed (the daemon's threads may run until the end): its site
// goes at exit.
Daemon &theDaemon() {
    static Daemon *d = [] {
        auto *made = new Daemon;
        schedd_test::removeAtExit(made->site.dir);
        return made;
    }();
    d->adopt();
    return *d;
}

// An idle step of a new registered job on the given machines, its master
// task on master.
struct StartCase {
    // The defaults describe a plain serial step on one machine that is also its master, so
    // registeredStep({}) gives a step that none of the checks refuses. The cases fill the fields
    // by position: {{"m1"}, "m2"} is a step assigned to m1 whose master task sits on m2.
    std::vector<const char *> machines{"m1"};
    const char *master = "m1";
    int stepFlags = 0;
    int varsFlags = 0;
    int jobType = Step::SERIAL;
    const char *schedulerId = "";
};

ScheddStep *registeredStep(const StartCase &c) {
    // The daemon and its registry live on from test to test, so each job needs a number of its
    // own.
    static int number = 0;
    LmJob *job = makeJob("dispatch", ++number, {Step::STATE_IDLE});
    job->setSchedulerId(c.schedulerId);
    // A step entering the queue sheds its dispatch: the central manager's
    // assignment comes after.
    EXPECT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    std::vector<std::pair<const char *, int>> machines;
    for (const char *m : c.machines) machines.emplace_back(m, Status::STATUS_IDLE);
    assignMachines(*step, machines);
    // The flags and the job type are set after the job was inserted, together with the assignment,
    // so the step looks as it does when a start order arrives.
    step->setFlags(c.stepFlags);
    step->stepVars().flags = c.varsFlags;
    step->setJobType(c.jobType);
    // The start checks look for a master task on an assigned machine. The chain node, task,
    // instance is built by hand and takes c.master without asking whether it is in c.machines,
    // which the "master not listed" case relies on.
    auto *node = new Node;
    auto *task = new Task;
    task->type = Task::MASTER;
    auto *instance = new TaskInstance;
    instance->setMachine(schedd_test::machine(c.master));
    task->instances.append(instance);
    node->tasks.append(task);
    step->nodes().append(node);
    // The lookup's reference, labelled "test", passes to the caller, who must drop it with
    // rel_stepRef("test"). The job's own reference can go once the record is in hand, since the
    // registry has the job.
    ScheddStep *record = theDaemon().daemon->registry().findStep(step->id(), "test");
    job->rel_ref("test");
    return record;
}

// The step lock is held around the whole start attempt and released before the caller looks at the
// result, so tests that use this helper must not hold it themselves.
int start(ScheddStep *record) {
    record->Lock("test");
    int result = theDaemon().daemon->initiateStepStart(record, record->step());
    record->UnLock("test");
    return result;
}

// The text may stand anywhere within a line, but it has to lie within a single one.
bool logged(const LogCapture &log, const std::string &text) {
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

TEST(StepDispatch, RefusedStartsComeBackIdleWithoutTheirDispatch) {
    Daemon &d = theDaemon();
    d.configure("");
    // 139 is the highest release still below the 140 that MPICH needs, so this tests the edge.
    // Only the MPICH case assigns m4, and one such machine among good ones is enough to refuse the
    // step.
    schedd_test::machine("m4")->setLastKnownVersion(139);
    struct Case {
        const char *name;
        StartCase step;
        int drain;
        int result;
        const char *line;
    } cases[] = {
        {"drained", {}, 1, -1, "rejected. Schedd flushed or drained."},
        {"master not listed", {{"m1"}, "m2"}, 0, -1, "Removing dispatch data for Step"},
        {"MPICH on a release below 140", {{"m1", "m4"}, "m1", 0, StepVars::MPICH}, 0, -1,
         "not all assigned nodes run a release that can run MPICH jobs"},
        {"virtual addresses not available",
         {{"m1"}, "m1", 0, StepVars::CHECKPOINTABLE, Step::PARALLEL},
         0,
         -1,
         "Errors encountered while adding Drifton virtual IP addresses"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The drain state is set anew for each case, because the first one leaves the shared
        // daemon drained and that would refuse the others before their own check.
        d.daemon->setDrainState(c.drain);
        ScheddStep *record = registeredStep(c.step);
        LogCapture log(D::ALWAYS | D::GENERAL | D::JOBFLOW);
        EXPECT_EQ(start(record), c.result);
        EXPECT_TRUE(logged(log, c.line));
        EXPECT_EQ(record->step()->state(), Step::STATE_IDLE);
        EXPECT_EQ(record->step()->machineCount(), 0);
        // Each case has a new step, so one refused start must show as exactly one reject.
        EXPECT_EQ(record->rejectCount, 1);
        EXPECT_TRUE(logged(log, "reports status (REJECTED) to CM"));
        EXPECT_FALSE(logged(log, "H_JOB_START"));
        record->rel_stepRef("test");
    }
    d.daemon->setDrainState(0);
    ScheddStep *mpich = registeredStep({{"m1", "m4"}, "m1", 0, StepVars::MPICH});
    start(mpich);
    // The reason is not only logged: it is also left in the messages of the step.
    EXPECT_NE(std::string(mpich->step()->messages().c_str()).find("MPICH"), std::string::npos);
    mpich->rel_stepRef("test");
}

TEST(StepDispatch, StepsThatNeedNoOrderOrNoKeyAreNotRejected) {
    Daemon &d = theDaemon();
    d.configure("");
    d.daemon->setDrainState(0);
    // Without a key set from the resource manager an external scheduler's
    // parallel step cannot start, and nothing else is done.
    ScheddStep *keyed = registeredStep({{"m1"}, "m1", 0, 0, Step::PARALLEL, "external"});
    {
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        // Unlike the -1 of a refusal, -4 leaves everything as it was: the machine stays assigned,
        // no reject is counted and nothing is logged at these levels.
        EXPECT_EQ(start(keyed), -4);
        EXPECT_EQ(keyed->step()->machineCount(), 1);
        EXPECT_EQ(keyed->rejectCount, 0);
        EXPECT_TRUE(log.lines().empty());
    }
    keyed->rel_stepRef("test");
    // A step that runs on no machine is neither queued on its machines nor
    // pending, and no order goes.
    ScheddStep *free = registeredStep({{"m1"}, "m1", Step::NO_ALLOCATE});
    {
        LogCapture log(D::ALWAYS | D::JOBFLOW | D::HIERARCHICAL);
        // Here 1 means that there was nothing to order. The step and its machine both stay idle,
        // which tells this outcome from a started step.
        EXPECT_EQ(start(free), 1);
        EXPECT_TRUE(logged(log, "starting remove for NO_ALLOCATE job"));
        EXPECT_FALSE(logged(log, "H_JOB_START"));
        EXPECT_EQ(free->step()->state(), Step::STATE_IDLE);
        EXPECT_EQ(free->step()->machineStatus(schedd_test::machine("m1"))->state(),
                  Status::STATUS_IDLE);
    }
    free->rel_stepRef("test");
}

TEST(StepDispatch, AStartOrderWithoutItsSendingThreadRejectsTheStep) {
    Daemon &d = theDaemon();
    d.configure("");
    d.daemon->setDrainState(0);
    ScheddStep *record = registeredStep({});
    {
        // While the cap is in scope no new thread can be made, so the order has no thread to send
        // it. holding() is asserted first, since without a working cap the test would prove
        // nothing.
        standin::ThreadCap cap;
        ASSERT_TRUE(cap.holding());
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        EXPECT_EQ(start(record), -1);
        // Pending on machines that never heard of it, the step would wait
        // for ever: it is back in the queue and the central manager hears
        // of the reject.
        EXPECT_EQ(record->step()->state(), Step::STATE_IDLE);
        EXPECT_EQ(record->rejectCount, 1);
        EXPECT_EQ(record->step()->machineCount(), 0);
        EXPECT_TRUE(logged(log, "reports status (REJECTED) to CM"));
    }
    record->rel_stepRef("test");
}

TEST(StepDispatch, AStepThatCannotBePendingIsNotMadePending) {
    Daemon &d = theDaemon();
    struct Case {
        const char *name;
        int state, runCount;
        // The text is a format: the %s takes the step id when the log is checked.
        const char *line;
        // The step and its machine afterwards: a step that may not run again
        // is removed.
        int stateAfter, statusAfter;
    } cases[] = {
        {"running", Step::STATE_RUNNING, 1, "JOB_START: Step %s not marked idle.",
         Step::STATE_RUNNING, Status::STATUS_IDLE},
        {"run before, not restartable", Step::STATE_IDLE, 1,
         "COMPLETE_NONRESTARTABLE_JOB: Step %s Completing.", Step::STATE_REMOVED,
         Status::STATUS_REMOVED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScheddStep *record = registeredStep({});
        // markStepPending is called directly here and not through start(), so the test takes the
        // step lock and makes the machine list itself.
        record->Lock("test");
        record->createMachineList();
        if (c.state != Step::STATE_IDLE) d.daemon->registry().requeueStep(record, c.state);
        record->step()->setRunCount(c.runCount);
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        {
            standin::ThreadCap cap;  // the verification's thread would outlive the test
            // Both cases return -1 but end differently. The running step is left alone, while the
            // idle one with a run count of 1 may not run a second time, so it and its machine end
            // as removed.
            EXPECT_EQ(d.daemon->markStepPending(record), -1);
        }
        EXPECT_EQ(record->step()->state(), c.stateAfter);
        EXPECT_EQ(record->step()->machineStatus(record->machine(0))->state(), c.statusAfter);
        EXPECT_TRUE(logged(log, string::format(c.line, record->stepId().c_str()).c_str()));
        record->UnLock("test");
        record->rel_stepRef("test");
    }
}

// With a limit of 2, the second refused start triggers the action. CANCEL leaves the count at 2,
// HOLD sets it back to 0. A limit of -1 switches the check off: five rejects just count up to 5
// and no REJECT_STEP line appears.
TEST(StepDispatch, AtTheRejectLimitAStepIsCancelledOrHeldButNeverWithoutALimit) {
    Daemon &d = theDaemon();
    struct Case {
        const char *name;
        const char *settings;
        int rejects;
        const char *line;  // logged at the last reject; null: none
        int countAfter;
    } cases[] = {
        {"cancel", "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = CANCEL\n", 2,
         "canceled because it has been rejected 2 times", 2},
        {"hold", "MAX_JOB_REJECT = 2\nACTION_ON_MAX_REJECT = HOLD\n", 2,
         "put on hold because it has been rejected 2 times", 0},
        {"no limit", "MAX_JOB_REJECT = -1\nACTION_ON_MAX_REJECT = CANCEL\n", 5, nullptr, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        d.configure(c.settings);
        // A drained daemon refuses each start at once, which makes a reject without any order or
        // thread.
        d.daemon->setDrainState(1);
        ScheddStep *record = registeredStep({});
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        for (int i = 0; i < c.rejects; ++i) {
            // A refused start drops the machines of the step, so they must be assigned again
            // before the next attempt.
            assignMachines(*record->step(), {{"m1", Status::STATUS_IDLE}});
            EXPECT_EQ(start(record), -1);
        }
        EXPECT_EQ(record->rejectCount, c.countAfter);
        EXPECT_EQ(logged(log, "REJECT_STEP:"), c.line != nullptr);
        if (c.line) {
            EXPECT_TRUE(logged(log, c.line));
        }
        record->rel_stepRef("test");
    }
    // The drain state and the settings belong to the shared daemon, so both are put back for the
    // tests that follow.
    d.daemon->setDrainState(0);
    d.configure("");
}

TEST(StepDispatch, EachCommandLeavesEachMachineStatusAsItsRowSays) {
    Daemon &d = theDaemon();
    // This tells which of the two output lists gets the machine: Order is the first, whose
    // machines are sent the command, Second the other one, and None neither.
    enum Listed { None, Order, Second };
    // A row is read from left to right as the input and then what comes of it. {53, 1, 0, 0, 8,
    // Order} says that command 53 at a machine with status 1 returns 0, moves it to 8 and lists it
    // for an order. The return value does not follow from the list: {55, 4, 0, 1, 4, Order}
    // returns 1 and is ordered all the same.
    struct Row {
        int code, status, stepFlags;
        int result, statusAfter;
        Listed listed;
    } rows[] = {
        {53, 0, 0, 1, 13, Second},       {53, 14, 0, 1, 13, Second},
        {53, 11, 0, 1, 11, Second},      {53, 13, 0, 1, 13, Second},
        {53, 3, 0x20000, 1, 3, None},    {53, 1, 0, 0, 8, Order},
        {53, 4, 0, 0, 8, Order},         {53, 18, 0, 0, 8, Order},
        {53, 12, 0, 0, 12, None},        {55, 0, 0, 1, 0, Second},
        {55, 11, 0, 1, 11, Second},      {55, 13, 0, 1, 13, Second},
        {55, 4, 0, 1, 4, Order},         {55, 12, 0, 1, 12, Order},
        {56, 0, 0, 1, 0, Second},        {56, 11, 0, 1, 0, Second},
        {56, 14, 0, 1, 0, Second},       {56, 2, 0, 0, 10, Order},
        {56, 18, 0, 0, 10, Order},       {56, 12, 0, 0, 12, Second},
        {56, 15, 0, 0, 15, Second},      {56, 13, 0, 0, 13, None},
        {89, 0, 0, 1, 11, None},         {89, 13, 0, 1, 11, None},
        {89, 11, 0, 1, 11, None},        {89, 4, 0, 0, 4, Order},
        {219, 11, 0, 1, 11, Order},      {17, 4, 0, 1, 4, None},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.code) + " at " + std::to_string(r.status));
        ScheddStep *record = registeredStep({});
        record->Lock("test");
        // The one row with flags, 0x20000, leaves a machine at status 3 unlisted and unchanged.
        // Without that flag the same status becomes 8 and gets an order, as m2 does in the test of
        // four machines below.
        record->step()->setFlags(r.stepFlags);
        record->createMachineList();
        auto *m = schedd_test::machine("m1");
        Status *status = record->step()->machineStatus(m);
        status->state(r.status);
        Vector<string> orders, second;
        EXPECT_EQ(d.daemon->getDestinationNodes(r.code, record, m, status, orders, second),
                  r.result);
        EXPECT_EQ(status->state(), r.statusAfter);
        EXPECT_EQ(orders.size(), r.listed == Order ? 1 : 0);
        EXPECT_EQ(second.size(), r.listed == Second ? 1 : 0);
        record->UnLock("test");
        record->rel_stepRef("test");
    }
}

TEST(StepDispatch, ARemoveOfFourMachinesOrdersOnlyTheRunningOne) {
    Daemon &d = theDaemon();
    ScheddStep *record = registeredStep({{"m1", "m2", "m3", "m4"}});
    record->Lock("test");
    record->createMachineList();
    // Machine by machine this repeats the rows for command 53: 0 and 14 become 13, 11 stays, and
    // only m2, at 3, becomes 8 and needs the order.
    const int before[] = {0, 3, 11, 14}, after[] = {13, 8, 11, 13};
    auto statusOf = [&](int i) { return record->step()->machineStatus(record->machine(i)); };
    for (int i = 0; i < 4; ++i) statusOf(i)->state(before[i]);
    LogCapture log(D::ALWAYS | D::HIERARCHICAL | D::JOBFLOW);
    {
        // The command is made and logged; its sending thread, which would
        // outlive the test, is refused.
        standin::ThreadCap cap;
        // The result is 0 although the sending thread was refused, and the statuses have already
        // moved; compare the 1 further down, where there is nothing to send.
        EXPECT_EQ(d.daemon->sendCommands(record, record->step(), 53, nullptr), 0);
    }
    for (int i = 0; i < 4; ++i) EXPECT_EQ(statusOf(i)->state(), after[i]) << i;
    EXPECT_TRUE(logged(log, "queueing remove order to m2"));
    // The index [0] and the single name show that the machines without an order are not among the
    // destinations.
    EXPECT_TRUE(logged(log, "destination list = \" [0] m2 \""));
    EXPECT_TRUE(logged(log, "H_JOBCMD:"));
    record->UnLock("test");
    record->rel_stepRef("test");
    // Vacating a step idle on every machine sends nothing.
    ScheddStep *idle = registeredStep({{"m1", "m2"}});
    idle->Lock("test");
    idle->createMachineList();
    // A second capture is needed because the first one already holds an H_JOBCMD line from the
    // remove.
    LogCapture quiet(D::ALWAYS | D::HIERARCHICAL);
    EXPECT_EQ(d.daemon->sendCommands(idle, idle->step(), 56, nullptr), 1);
    EXPECT_FALSE(logged(quiet, "H_JOBCMD:"));
    idle->UnLock("test");
    idle->rel_stepRef("test");
}
}  // namespace
