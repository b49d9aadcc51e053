// The run data and the step variables of a step in both stream forms, and
// the step operations over its machines, nodes, tasks and usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config/ZqLimit.h"
#include "runtime/model/Job.h"
#include "runtime/model/test/ModelTestSupport.h"

using model_test::CapturedLog;
using model_test::decodeRecord;
using model_test::encodeRecord;

namespace {

// Neighbouring fields get different values, so a reader that mixed up their order would be caught
// by expectRunData. The two functions have to be kept in step.
void fillRunData(Step &step) {
    step.setId("h.9.1");
    step.setStartTime(1700000100);
    step.setCompletionTime(1700000900);
    step.setCompletionCode(256);
    step.setRunCount(2);
    step.set_number_of_networks(3);
    step.setPreemptedSeconds(40);
    step.setPreemptTime(1700000500);
    step.setReservationId("h.r.4");
    step.setAccountingKey(12);
    step.setTracker("/usr/bin/tracker");
    step.usageTotal().ru.ru_utime.tv_sec = 77;
    step.usageTotal().ru.ru_nvcsw = 5;
    StepVars &v = step.stepVars();
    v.setAccount("acct");
    v.group = "grp";
    v.setNotifyUser("ann@h");
    v.startDate = 1700000000;
    v.checkpoint = StepVars::CKPT_INTERVAL;
    v.setCkptDir("/ckpt");
    v.setCkptFile("f.ckpt");
    v.setCkptExecDir("/ckpt/x");
    // The second variable has an empty value; it must arrive as "B=" and not be dropped.
    v.environment = {"A=1", "B="};
    v.iwd = "/work";
    v.shell = "/bin/bash";
    v.input = "in";
    v.output = "out";
    v.error = "err";
    v.umask = "077";
    v.setClusterOption("any");
    v.taskCpuHard = 100;
    v.taskCpuSoft = 90;
    // CPU is set twice with DATA in between. The later call overwrites the first entry, so two
    // limits remain, with CPU at 2000 and 1900.
    v.setLimit(ZqLimit::CPU, 1000, 900);
    v.setLimit(ZqLimit::DATA, 64, 32);
    v.setLimit(ZqLimit::CPU, 2000, 1900);  // replaces
}

void expectRunData(Step &c) {
    EXPECT_TRUE(c.id() == "h.9.1");
    EXPECT_EQ(c.startTime(), 1700000100);
    EXPECT_EQ(c.completionTime(), 1700000900);
    EXPECT_EQ(c.completionCode(), 256);
    EXPECT_EQ(c.runCount(), 2);
    EXPECT_EQ(c.number_of_networks(), 3);
    EXPECT_EQ(c.preemptedSeconds(), 40);
    EXPECT_EQ(c.preemptTime(), 1700000500);
    EXPECT_TRUE(c.reservationId() == "h.r.4");
    EXPECT_EQ(c.accountingKey(), 12);
    EXPECT_TRUE(c.tracker() == "/usr/bin/tracker");
    EXPECT_EQ(c.usageTotal().ru.ru_utime.tv_sec, 77);
    EXPECT_EQ(c.usageTotal().ru.ru_nvcsw, 5);
    const StepVars &v = c.stepVars();
    EXPECT_TRUE(v.account() == "acct" && v.group == "grp" && v.notifyUser() == "ann@h");
    EXPECT_EQ(v.startDate, 1700000000);
    EXPECT_EQ(v.checkpoint, StepVars::CKPT_INTERVAL);
    EXPECT_TRUE(v.ckptDir() == "/ckpt" && v.ckptFile() == "f.ckpt" && v.ckptExecDir() == "/ckpt/x");
    EXPECT_EQ(v.environment, (std::vector<string>{"A=1", "B="}));
    EXPECT_TRUE(v.iwd == "/work" && v.shell == "/bin/bash");
    EXPECT_TRUE(v.input == "in" && v.output == "out" && v.error == "err");
    EXPECT_TRUE(v.umask == "077" && v.clusterOption() == "any");
    EXPECT_EQ(v.taskCpuHard, 100);
    EXPECT_EQ(v.taskCpuSoft, 90);
    // Three calls to setLimit but two entries: a third would mean that the repeated CPU limit had
    // been appended.
    ASSERT_EQ(v.limits().size(), 2u);
    ASSERT_NE(v.limit(ZqLimit::CPU), nullptr);
    EXPECT_EQ(v.limit(ZqLimit::CPU)->hard, 2000);
    EXPECT_EQ(v.limit(ZqLimit::CPU)->soft, 1900);
    EXPECT_EQ(v.limit(ZqLimit::DATA)->hard, 64);
    // A limit that was not set is reported as null, which callers have to tell apart from a limit
    // of 0.
    EXPECT_EQ(v.limit(ZqLimit::STACK), nullptr);
}

TEST(StepRunDataTest, BothFormsCarryTheRunDataAndEveryStepVariable) {
    Step step;
    fillRunData(step);
    ElementHolder tagged(model_test::taggedRoundTrip(step));
    ASSERT_NE(dynamic_cast<Step *>(tagged.get()), nullptr);
    expectRunData(*static_cast<Step *>(tagged.get()));
    Step untagged;
    ASSERT_TRUE(model_test::untaggedRoundTrip(step, untagged));
    expectRunData(untagged);
    // Run on the filled step, so the cuts fall within the run data and the step variables as well.
    model_test::expectTruncationsFail(step);
}

// The texts most steps leave empty live apart from the other variables
// (and the step's reservation and tracker apart from its other fields):
// set and cleared again, in any order, they leave the bytes of variables
// that never had them; a read into variables that hold some takes what
// was sent, empty texts too.
TEST(StepRunDataTest, RarelySetTextsSetThenClearedWriteTheSameBytes) {
    using Setter = void (StepVars::*)(const string &);
    // Pointers to the member setters let one loop treat all the texts alike. The account's setter
    // comes first and doubles as the second text in the interleaving below.
    const Setter setters[] = {&StepVars::setAccount,     &StepVars::setNotifyUser,
                              &StepVars::setCkptDir,     &StepVars::setCkptFile,
                              &StepVars::setCkptExecDir, &StepVars::setClusterOption};
    auto bytesOf = [](StepVars &v, bool tagged) {
        return encodeRecord([&](ZqStream &s) { return tagged ? v.route(s) : v.routeFastPath(s); });
    };
    StepVars plain;
    // One ordinary text is set in both objects, so the bytes compared are not those of wholly
    // empty variables.
    plain.iwd = "/work";
    for (bool tagged : {true, false}) {
        SCOPED_TRACE(tagged ? "tagged" : "untagged");
        const std::vector<char> expected = bytesOf(plain, tagged);
        for (const Setter set : setters) {
            // Sets the text under test, then the account, and clears them in that same order, so
            // the first is cleared while another is still held. In the pass where both are the
            // account, it is set, overwritten and then cleared twice, which must end the same way.
            StepVars v;
            v.iwd = "/work";
            (v.*set)("a text long enough to live apart from its object");
            (v.*setters[0])("acct");
            (v.*set)("");
            (v.*setters[0])("");
            EXPECT_EQ(bytesOf(v, tagged), expected);
        }
        // Holds a value in each of the texts, and the record read next has them all empty. A
        // reader that skipped empty texts would leave "held" behind.
        StepVars held;
        for (const Setter set : setters) (held.*set)("held");
        ASSERT_TRUE(decodeRecord(expected, [&](ZqStream &s) {
            // Points at an existing object, so the tagged reader fills it and does not make a new
            // one.
            Element *into = &held;
            return tagged ? Element::route_decode(s, into) : held.routeFastPath(s);
        }));
        EXPECT_TRUE(held.account().empty() && held.notifyUser().empty() && held.ckptDir().empty() &&
                    held.ckptFile().empty() && held.ckptExecDir().empty() &&
                    held.clusterOption().empty());
        // Writing the variables out again shows that no trace of the old texts is left in the
        // encoding, beyond what the accessors tell.
        EXPECT_EQ(bytesOf(held, tagged), expected);
    }
    // The step's reservation and tracker likewise.
    for (bool tagged : {true, false}) {
        auto stepBytes = [tagged](Step &step) {
            return encodeRecord(
                [&](ZqStream &s) { return tagged ? step.route(s) : step.routeFastPath(s); });
        };
        // Both steps get the same id, so the tracker and the reservation are the only things that
        // could make their bytes differ.
        Step never, cleared;
        never.setId("h.1.0");
        cleared.setId("h.1.0");
        cleared.setTracker("/usr/bin/tracker");
        cleared.setReservationId("h.r.1");
        cleared.setTracker("");
        // Clearing the tracker must not take the reservation with it while that is still set.
        EXPECT_TRUE(cleared.reservationId() == "h.r.1");
        cleared.setReservationId("");
        EXPECT_EQ(stepBytes(cleared), stepBytes(never)) << (tagged ? "tagged" : "untagged");
    }
    // By code, as the tagged reader stores them.
    StepVars v;
    ASSERT_EQ(v.insert(ZQ_StepVarsCkptFile, Element::allocate_string("f.ckpt")), 1);
    EXPECT_TRUE(v.ckptFile() == "f.ckpt");
    ElementHolder fetched(v.fetch(ZQ_StepVarsCkptFile));
    ASSERT_NE(fetched.get(), nullptr);
    EXPECT_EQ(fetched->type(), ZQ_TYPE_STRING);
    // An int for a text is refused with 0, and the value stored before stays as it was.
    EXPECT_EQ(v.insert(ZQ_StepVarsCkptFile, Element::allocate_int(3)), 0);
    EXPECT_TRUE(v.ckptFile() == "f.ckpt");
    // A text that was not set is fetched as an empty string element, not as null, so the result
    // can be used without a special case.
    ElementHolder none(plain.fetch(ZQ_StepVarsNotifyUser));
    ASSERT_NE(none.get(), nullptr);
    EXPECT_TRUE(static_cast<StringElement *>(none.get())->value.empty());
}

// The limits arrive as one flat array with three 64-bit values for each limit. Each array here
// breaks one rule, and the last check shows that no refused array left a limit behind.
TEST(StepRunDataTest, MalformedLimitsFail) {
    StepVars vars;
    struct Case {
        const char *name;
        std::vector<Element *> items;
    } cases[] = {
        {"not three per limit", {Element::allocate_int64(0), Element::allocate_int64(1)}},
        {"an int where a 64-bit value belongs",
         {Element::allocate_int(0), Element::allocate_int64(1), Element::allocate_int64(1)}},
    };
    for (Case &c : cases)
        EXPECT_EQ(vars.insert(ZQ_StepVarsLimits, Element::allocate_array(c.items)), 0) << c.name;
    std::vector<Element *> many;
    // One limit more than allowed: the number of values is still a multiple of three and all are
    // 64-bit, so neither of the rules tried above is what refuses it.
    for (int i = 0; i < 3 * (StepVars::kMaxLimits + 1); ++i)
        many.push_back(Element::allocate_int64(i));
    EXPECT_EQ(vars.insert(ZQ_StepVarsLimits, Element::allocate_array(many)), 0);
    EXPECT_TRUE(vars.limits().empty());
}

// Pending and preempted states count as running, while idle and finished ones do not. The numbers
// 15 and -1 are included to show that a value outside the named states gives false.
TEST(StepRunDataTest, RunningLikeStates) {
    struct Case {
        int state;
        bool runningLike;
    } cases[] = {
        {Step::STATE_IDLE, false},
        {Step::STATE_PENDING, true},
        {Step::STATE_STARTING, true},
        {Step::STATE_RUNNING, true},
        {Step::STATE_COMPLETE_PENDING, true},
        {Step::STATE_REJECT_PENDING, true},
        {Step::STATE_REMOVE_PENDING, true},
        {Step::STATE_VACATE_PENDING, true},
        {Step::STATE_COMPLETED, false},
        {Step::STATE_REJECTED, false},
        {Step::STATE_REMOVED, false},
        {Step::STATE_VACATED, false},
        {Step::STATE_NOT_RUN, false},
        {15, false},
        {Step::STATE_PREEMPTED, true},
        {Step::STATE_PREEMPT_PENDING, true},
        {Step::STATE_RESUME_PENDING, true},
        {-1, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Step::isRunningLikeState(c.state), c.runningLike) << c.state;
    Step step;
    CapturedLog quiet(0);
    step.state(Step::STATE_PREEMPTED);
    // The member must agree with the static function for the state the step is in.
    EXPECT_TRUE(step.isRunningLike());
}

TEST(StepRunDataTest, MachinesNodesTasksAndUsage) {
    Job job;
    job.setScheddHost("sched.h");
    job.setNumber(3);
    auto *step = new Step;
    step->setNumber(0);
    job.addStep(step);
    // Within a job the id is made of the schedd host, the job number and the step number, followed
    // by @ and the host again. A step outside a job, like the one below, gives its plain id.
    EXPECT_TRUE(step->resmgrid() == "sched.h.3.0@sched.h");
    Step alone;
    alone.setId("x.1.0");
    EXPECT_TRUE(alone.resmgrid() == "x.1.0");

    Step::MachineStatusList::cursor_t c = nullptr;
    // On an empty list the first machine is null; the same cursor is used again below once the
    // list has machines.
    EXPECT_EQ(step->getFirstMachine(c), nullptr);
    ZqMachine *a = Machine::add_machine("rundata-a");
    ZqMachine *b = Machine::add_machine("rundata-b");
    for (ZqMachine *m : {a, b}) {
        Step::MachineStatusList::cursor_t at = nullptr;
        step->machineList().insert_last(m, at);
        auto *usage = new DispatchUsage;
        usage->jobUsage.ru.ru_utime.tv_sec = 10;
        // Chosen so that the sum overflows a second: twice 10.6 seconds is 21.2, so 1200000
        // microseconds must become one more second and 200000 left over.
        usage->jobUsage.ru.ru_utime.tv_usec = 600000;
        usage->jobUsage.ru.ru_majflt = 2;
        at->elem->attribute->dispatchUsage(usage);
    }
    EXPECT_EQ(step->getFirstMachine(c), a);
    EXPECT_EQ(step->getNextMachine(c), b);
    EXPECT_EQ(step->getNextMachine(c), nullptr);
    // Asking again after the end still gives null and does not start over from the first machine.
    EXPECT_EQ(step->getNextMachine(c), nullptr);
    // Adds up the job usage that each machine's status holds through its dispatch usage, so the
    // usages must be attached before this call.
    step->recalcUsageTotal();
    EXPECT_EQ(step->usageTotal().ru.ru_utime.tv_sec, 21) << "microseconds carry";
    EXPECT_EQ(step->usageTotal().ru.ru_utime.tv_usec, 200000);
    EXPECT_EQ(step->usageTotal().ru.ru_majflt, 4);

    for (int n = 0; n < 2; ++n) {
        auto *node = new Node;
        auto *master = new Task;
        master->type = Task::MASTER;
        // The master has one instance and keeps its default number of initiators, which counts as
        // one.
        master->instances.append(new TaskInstance);
        auto *worker = new Task;
        worker->initiators = 3;
        // As many instances as initiators, so both totals come to two nodes times 1 + 3, which is
        // 8, although one adds up initiators and the other counts instances.
        for (int i = 0; i < 3; ++i) worker->instances.append(new TaskInstance);
        node->tasks.append(master);
        node->tasks.append(worker);
        step->nodes().append(node);
    }
    EXPECT_EQ(step->initiatorCount(), 8);
    EXPECT_EQ(step->taskInstanceCount(), 8);
    // The step lets go of the machines before they leave the registry, so its list does not refer
    // to removed ones. Removing them also keeps these names from showing up in other tests of the
    // same process.
    step->machineList().clearList();
    Machine::remove_machine("rundata-a");
    Machine::remove_machine("rundata-b");
}

}  // namespace
