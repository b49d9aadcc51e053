// The flat orders of a daemon object in the test process to an
// execution-daemon stand-in process: what goes on the wire, what each
// answer does, and the give-up after each order's number of failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/base/Log.h"
#include "runtime/net/MachineQueue.h"
#include "runtime/process/Routes.h"
#include "runtime/security/MachineAuth.h"
#include "schedd/LmDaemon.h"
#include "schedd/commands/StartdOrders.h"
#include "schedd/test/ScheddTestSupport.h"
#include "testing/LogCapture.h"
#include "testing/StartdNode.h"

namespace {
constexpr const char *kNode = "127.0.0.10";
// The limit for each polling loop here, which sleeps 10 ms a round, so a loop gives up after about
// 2000 rounds; a passing wait ends as soon as its condition holds.
constexpr long kWaitMs = 20000;

// Builds an LmDaemon inside the test process: it writes a configuration that points the startd
// port at a reserved one, installs it, then publishes the daemon through the process-wide
// pointers. The configuration has to be installed before the daemon is constructed.
struct Daemon {
    standin::ReservedPort startdPort;
    schedd_test::ScratchSite site{"schedd-orders", std::string(kNode) + ": type = machine\n",
                                  false};
    LmDaemon *daemon = nullptr;
    Daemon() {
        signal(SIGPIPE, SIG_IGN);
        schedd_test::installModel();
        site.write("Tarv_config", "SPOOL = " + site.spool + "\nADMIN_FILE = " + site.dir +
                                      "/Tarv_admin\nMACHINE_AUTHENTICATION_OFF = true\n" +
                                      "STARTD_STREAM_PORT = " +
                                      std::to_string(startdPort.port()) + "\n");
        auto *config = new ZqConfig;
        ConfigReport report;
        EXPECT_EQ(config->read(string((site.dir + "/Tarv.cfg").c_str()), report,
                               ZqConfig::ReadFrom::Files),
                  0);
        // Installing hands back the configuration that was in place before, if there was one, and
        // its reference is dropped here.
        if (ZqConfig *previous = ZqConfig::install(config)) previous->rel_ref("ZqConfig::install");
        daemon = new LmDaemon(1);
        // The same object is published under three static pointers, one for each type through
        // which code may look up the running process.
        LmDaemon::theLmDaemon = daemon;
        NetProcess::theNetProcess = daemon;
        ZqNetProcess::theZqNetProcess = daemon;
        setLocalRouteKind(daemon->transactionOrigin());
        MachineAuth::Settings off;
        off.off = true;
        string why;
        MachineAuth::install(off, why);
        // Retries come quickly, so that a give-up is seen soon.
        MachineQueue *q = Routes::queueFor(string(kNode), ZQ_ROUTE_STARTD, ZQ_SOCKET_STREAM);
        q->setRetryDelay(10, 20);
        q->rel_ref("test");
    }
    std::unique_ptr<standin::StartdNode> node(const std::string &vacateAck, int completeAck) {
        standin::StartdNodeShape shape;
        shape.address = kNode;
        shape.port = startdPort.port();
        shape.vacateAck = vacateAck;
        shape.completeAck = completeAck;
        auto n = std::make_unique<standin::StartdNode>(STARTD_STANDIN, shape);
        EXPECT_TRUE(n->ready());
        return n;
    }
};

// Never destroyed (the daemon's threads may run until the end): its site
// goes at exit.
Daemon &theDaemon() {
    // The initializer of a static local runs once, so all tests of the process share one daemon,
    // its registry and its queue settings.
    static Daemon *d = [] {
        auto *made = new Daemon;
        schedd_test::removeAtExit(made->site.dir);
        return made;
    }();
    return *d;
}

// A running step of a new registered job on the stand-in's machine.
ScheddStep *runningStep() {
    // Counts up across tests, because the shared registry keeps growing and each job needs a
    // number of its own.
    static int number = 0;
    LmJob *job = schedd_test::makeJob("orders", ++number, {Step::STATE_IDLE});
    EXPECT_EQ(theDaemon().daemon->registry().insertJob(job, 0), 0);
    JobStep::Cursor cursor = nullptr;
    Step *step = job->getFirstJobStep(cursor);
    schedd_test::assignMachines(*step, {{kNode, Status::STATUS_RUNNING}});
    ScheddStep *record = theDaemon().daemon->registry().findStep(step->id(), "test");
    // Only the job reference is given up here. The step record found above is handed to the
    // caller, who ends with rel_stepRef("test").
    job->rel_ref("test");
    record->Lock("test");
    record->createMachineList();
    record->UnLock("test");
    return record;
}

// Counts matching lines, not matches within a line, and rescans the whole capture each round, so a
// line logged before the call counts too. Returns false when the time runs out.
bool waitLogged(const LogCapture &log, const std::string &text, int times = 1) {
    for (long waited = 0; waited < kWaitMs; waited += 10) {
        int n = 0;
        for (const std::string &l : log.lines())
            if (l.find(text) != std::string::npos) ++n;
        if (n >= times) return true;
        usleep(10000);
    }
    return false;
}

// Takes the count at this moment without waiting, so a check for zero means something only after
// the work that could log the line has ended.
int countLogged(const LogCapture &log, const std::string &text) {
    int n = 0;
    for (const std::string &l : log.lines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

TEST(StartdOrders, AVacateIsDoneRefusedOrGivenUpByItsAnswer) {
    Daemon &d = theDaemon();
    struct Case {
        const char *name;
        const char *ack;  // null: no stand-in
        int vacatesSeen;
        // Logged at the end around the step id; null: nothing more.
        const char *outcome;
        const char *outcomeEnd;
    } cases[] = {
        {"taken", "1", 1, nullptr, nullptr},
        // The rejection is reported to the central manager.
        {"refused", "-1", 1, "doTellCM: Step ", " (dispatched at"},
        {"never answered", "none", 4, "forceIdleThread: Step ", " is forced to VACATED on 127.0.0.10"},
        {"machine down", nullptr, 0, "forceIdleThread: Step ", " is forced to VACATED on 127.0.0.10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto node = c.ack ? d.node(c.ack, 1) : nullptr;
        ScheddStep *record = runningStep();
        const std::string id = record->stepId().c_str();
        // The capture has to exist before the order is queued, or lines logged at once by the
        // daemon's threads could be missed.
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        d.daemon->queueVacateOrder(record);
        if (c.outcome) {
            EXPECT_TRUE(waitLogged(log, c.outcome + id + c.outcomeEnd));
        }
        if (node) {
            EXPECT_TRUE(node->waitFor("vacate " + id, c.vacatesSeen));
        }
        if (!c.outcome) {
            // The only order is done once the stand-in saw it and the queue is
            // empty again.
            EXPECT_TRUE(waitLogged(log, "VACATE_FRGN_JOB: Step " + id + " enqueued"));
            // An enqueued line alone does not show that the answer was handled; the active
            // transaction count falling to zero does, and the two zero counts below rely on it.
            for (long w = 0; w < kWaitMs && record->activeTransactionCount() > 0; w += 10)
                usleep(10000);
            EXPECT_EQ(countLogged(log, "Will requeue"), 0);
            EXPECT_EQ(countLogged(log, "is not available"), 0);
        }
        if (node) {
            // The wait above shows that the expected vacates came; this exact count also catches
            // one sent too many.
            EXPECT_EQ(node->count("vacate " + id), c.vacatesSeen);
        }
        if (c.ack && std::string(c.ack) == "-1") {
            // Reads the state under the step's lock, since the daemon's threads may be changing
            // the machine list, and treats a missing status as idle.
            auto statusNow = [&] {
                record->Lock("test");
                // A step rejected back to the queue has no machine left.
                Status *status = record->step()->machineStatus(record->machine(0));
                int state = status ? status->state() : Status::STATUS_IDLE;
                record->UnLock("test");
                return state;
            };
            // The machine is requeued as vacated, which takes it off the
            // step's queue there (the registry keeps no vacated status).
            for (long w = 0; w < kWaitMs && statusNow() == Status::STATUS_RUNNING; w += 10)
                usleep(10000);
            EXPECT_EQ(statusNow(), Status::STATUS_IDLE);
            EXPECT_EQ(record->step()->machineCount(), 0);
        }
        record->rel_stepRef("test");
    }
}

TEST(StartdOrders, ACompleteTheDaemonDoesNotKnowRemovesTheStepThereAndSixFailuresGiveUp) {
    Daemon &d = theDaemon();
    struct Case {
        const char *name;
        int ack;
        bool down;
        const char *outcome;
    } cases[] = {
        {"unknown step", 0, false, "forceRemoveThread: Step "},
        {"machine down", 1, true, "forceRemoveThread: Step "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto node = c.down ? nullptr : d.node("1", c.ack);
        ScheddStep *record = runningStep();
        const std::string id = record->stepId().c_str();
        LogCapture log(D::ALWAYS | D::JOBFLOW);
        auto *t = new CompleteJobOutboundTransaction(record, 0);
        ASSERT_TRUE(Routes::queueToDaemon(string(kNode), ZQ_ROUTE_STARTD, t));
        EXPECT_TRUE(waitLogged(log, c.outcome + id + " is forced to REMOVED on 127.0.0.10"));
        if (c.down) {
            // The removal line is the same in both cases, so this one proves that the sixth
            // failure caused it.
            EXPECT_TRUE(waitLogged(log, "tried to send to Startd on 127.0.0.10 6 times. Giving up."));
        } else {
            EXPECT_TRUE(node->waitFor("complete " + id));
        }
        record->rel_stepRef("test");
    }
}

TEST(StartdOrders, PreemptResumeAndExtensionCarryTheirFields) {
    Daemon &d = theDaemon();
    auto node = d.node("1", 1);
    ScheddStep *record = runningStep();
    const std::string id = record->stepId().c_str();
    OutboundTransAction *orders[] = {
        new StartdPreemptOutboundTransaction(record, 0),
        new StartdResumeOutboundTransaction(record, 0),
        new ExtendWallClockLimitsOutboundTransaction(record, string(kNode), 3600, 2, -1)};
    for (OutboundTransAction *t : orders)
        ASSERT_TRUE(Routes::queueToDaemon(string(kNode), ZQ_ROUTE_STARTD, t));
    // The extension is queued last, so its arrival is taken as the sign that the two earlier
    // orders are in the event list as well.
    ASSERT_TRUE(node->waitFor("extend "));
    std::vector<std::string> seen;
    for (const std::string &e : node->events())
        if (e != "ready") seen.push_back(e);
    // Comparing the whole list checks order and fields together: 3600, 2 and -1 must arrive as
    // they were passed to the constructor, with no repeated order between them.
    EXPECT_EQ(seen, (std::vector<std::string>{"preempt " + id, "resume " + id,
                                              "extend " + id + " 3600 2 -1"}));
    record->rel_stepRef("test");
}
}  // namespace
