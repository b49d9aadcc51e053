// The daemon-wide orders on the starter table's state word, and the
// policy pass's two clocks: the forced kill of a step terminating for more
// than 240 seconds and the verification of one pending for more than 300.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/Error.h"
#include "runtime/model/Job.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "testing/LogCapture.h"

namespace {
constexpr const char *kLabel = "DaemonOrdersTest";
using T = StarterTable;

bool logged(const std::vector<std::string> &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line) return true;
    return false;
}

// Each order in turn on one table: the word after it, and whether it said
// the daemon was drained already.
TEST(DaemonOrders, EachOrderSetsAndClearsTheBitsOfTheStateWord) {
    enum Order { Drain, SwitchTableDrain, Flush, Suspend, Resume };
    const struct {
        const char *name;
        Order order;
        int word;
        bool alreadyDrained;
    } steps[] = {
        {"drain", Drain, T::STARTD_DRAINED, false},
        {"drain again", Drain, T::STARTD_DRAINED, true},
        {"a switch-table drain of a drained daemon adds nothing", SwitchTableDrain,
         T::STARTD_DRAINED, true},
        {"resume clears it all", Resume, 0, false},
        {"a switch-table drain", SwitchTableDrain,
         T::STARTD_DRAINED | T::STARTD_DRAINED_ON_SWITCH_TABLE_ERROR, false},
        {"an ordinary drain clears the switch-table bit", Drain, T::STARTD_DRAINED, true},
        {"flush", Flush, T::STARTD_DRAINED | T::STARTD_FLUSHED, false},
        {"suspend", Suspend, T::STARTD_DRAINED | T::STARTD_FLUSHED | T::STARTD_SUSPENDED, false},
        {"resume returns to 0 in one step", Resume, 0, false},
        {"resume of a daemon not suspended", Resume, 0, false},
    };
    StarterTable table;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        LogCapture log(0x20000 | 1);
        switch (s.order) {
            case Drain: table.drain(0); break;
            case SwitchTableDrain: table.drain(1); break;
            case Flush: table.flush(); break;
            case Suspend: table.suspend(); break;
            case Resume: table.resume(); break;
        }
        EXPECT_EQ(table.globalStatus(), s.word);
        EXPECT_EQ(logged(log.lines(), "Already drained. DRAIN command ignored.\n"),
                  s.alreadyDrained);
        EXPECT_EQ(table.startdStateOk(), s.word & ~T::STARTD_DRAINED_ON_SWITCH_TABLE_ERROR ? 0 : 1);
    }
}

class PolicyPass : public ::testing::Test {
  protected:
    void SetUp() override {
        Job *job = Job::createNew(kLabel);
        step = new StartdStep(0);
        step->setId(string("node.1.0"));
        step->setJobKey(-1);
        // A starter that is none of this daemon's: no signal reaches it.
        step->setStarterPid(4000000);
        job->addStep(step);
        ASSERT_EQ(table.addEntry(step), 1);
    }
    void TearDown() override {
        table.removeEntry(step);
        step->job()->rel_ref(kLabel);
    }
    // The pass at that many seconds after the step entered its state: the
    // lines it logged.
    std::vector<std::string> passAt(int after) {
        LogCapture log(0x20000 | 1);
        table.evaluate_situation(step->stateTimer() + after);
        return log.lines();
    }

    StarterTable table;
    StartdStep *step = nullptr;
};

TEST_F(PolicyPass, AStepTerminatingForMoreThan240SecondsHasItsStarterKilled) {
    step->change_state(StartdStep::STARTD_JOB_TERMINATING);
    const std::string forced = "Forcing job node.1.0\n";
    const std::string killed = "kill_starter: Sending signal 9 to starter 4000000.\n";
    EXPECT_FALSE(logged(passAt(240), forced));
    const std::vector<std::string> later = passAt(241);
    EXPECT_TRUE(logged(later, forced));
    EXPECT_TRUE(logged(later, killed));
    // A suspended daemon weighs no step.
    table.suspend();
    EXPECT_FALSE(logged(passAt(241), forced));
    table.resume();
    // Other states are never forced.
    step->change_state(StartdStep::STARTD_JOB_VACATING);
    EXPECT_FALSE(logged(passAt(1000), forced));
}

TEST_F(PolicyPass, APendingStepIsVerifiedAfter300SecondsAndThen300SecondsLaterAgain) {
    step->change_state(StartdStep::STARTD_JOB_PENDING);
    const std::string verified =
        "Job step node.1.0 has been in pending state for more than 5 minutes. Verifying state "
        "with schedd.\n";
    auto verifiedAt = [&](int after) { return logged(passAt(after), verified); };
    EXPECT_FALSE(verifiedAt(300));
    EXPECT_TRUE(verifiedAt(301));
    // Counted from the verification now.
    EXPECT_FALSE(verifiedAt(601));
    EXPECT_TRUE(verifiedAt(602));
    // A later entry into the state moves the count up to it.
    step->setPendingStateTimer(step->stateTimer() - 10000);
    EXPECT_FALSE(verifiedAt(300));
}
}  // namespace

namespace {
ZqPolicyExpression policyOf(const char *text) {
    ZqPolicyExpression e;
    e.text = text;
    std::string why;
    e.expr = Expr::parse(text, why);
    return e;
}

// Each expression is weighed only in its state, in the pass's order:
// KILL and VACATE mark the step for the pass's action, SUSPEND and
// CONTINUE act at once; an unset one never holds.
TEST_F(PolicyPass, EachExpressionActsOnlyInItsState) {
    using S = StartdStep;
    struct Case {
        const char *name;
        int state;
        const char *kill, *vacate, *suspend, *resume;
        int answer, flags, after;
    } cases[] = {
        {"kill while vacating", S::STARTD_JOB_VACATING, "T", "T", "T", "T", 1, S::SF_KILL_WANTED,
         S::STARTD_JOB_VACATING},
        {"vacate before continue", S::STARTD_JOB_SUSPENDED, "T", "T", "T", "T", 1,
         S::SF_CKPT_VACATE_WANTED, S::STARTD_JOB_SUSPENDED},
        {"continue", S::STARTD_JOB_SUSPENDED, "T", "F", "T", "Cpus > 2", 0, 0,
         S::STARTD_JOB_RUNNING},
        {"suspend", S::STARTD_JOB_RUNNING, "T", "T", "LoadAvg < 1", "T", 0, 0,
         S::STARTD_JOB_SUSPENDED},
        {"nothing holds", S::STARTD_JOB_RUNNING, "T", "T", "F", "T", 0, 0, S::STARTD_JOB_RUNNING},
        {"unset", S::STARTD_JOB_SUSPENDED, "", "", "", "", 0, 0, S::STARTD_JOB_SUSPENDED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        step->change_state(c.state);
        step->setStartdFlags(0);
        StartdPolicy policy;
        policy.machine.set("Cpus", ExprValue::of(4.0));
        policy.machine.set("LoadAvg", ExprValue::of(0.5));
        auto set = [](ZqPolicyExpression &e, const char *text) {
            if (*text) e = policyOf(text);
        };
        set(policy.kill, c.kill);
        set(policy.vacate, c.vacate);
        set(policy.suspend, c.suspend);
        set(policy.resume, c.resume);
        EXPECT_EQ(step->evaluate_situation(step->stateTimer(), policy), c.answer);
        EXPECT_EQ(step->startdFlags(), c.flags);
        EXPECT_EQ(step->startdState(), c.after);
    }
    // One that cannot be evaluated raises the error that names it; one that
    // could not be read likewise.
    const struct {
        int state;
        ZqPolicyExpression StartdPolicy::*which;
        ZqPolicyExpression expression;
        const char *text;
    } failing[] = {
        {S::STARTD_JOB_VACATING, &StartdPolicy::kill, policyOf("Unknown"),
         "error 1: Can't evaluate machine boolean \"KILL\"\n"},
        {S::STARTD_JOB_RUNNING, &StartdPolicy::suspend, ZqPolicyExpression{string("1 +"), nullptr},
         "error 1: Can't evaluate machine boolean \"SUSPEND\"\n"},
    };
    for (const auto &f : failing) {
        SCOPED_TRACE(f.text);
        step->change_state(f.state);
        StartdPolicy policy;
        policy.*f.which = f.expression;
        try {
            step->evaluate_situation(step->stateTimer(), policy);
            ADD_FAILURE() << "no error";
        } catch (ZqError &e) {
            EXPECT_EQ(std::string(e.explain().c_str()), f.text);
        }
    }
}
}  // namespace
