// The machine's START expression, tested for a step about to start and on
// every poll without one, and the snapshot the policy pass weighs the
// steps against.
#include <strings.h>

#include "runtime/base/Log.h"
#include "runtime/config/ZqCluster.h"
#include "runtime/config/ZqConfig.h"
#include "startd/PolicyScope.h"
#include "startd/Startd.h"
#include "startd/StartdMachine.h"
#include "startd/StartdStep.h"

// Class and Owner are answered from the step, in any letter case, before the machine's attributes
// are asked. Without a step both names go to the machine like the rest.
bool StepPolicyScope::lookup(const std::string &name, ExprValue &out) const {
    if (step_ && strcasecmp(name.c_str(), "Class") == 0) {
        out = ExprValue::of(std::string(step_->className().c_str()));
        return true;
    }
    if (step_ && strcasecmp(name.c_str(), "Owner") == 0) {
        out = ExprValue::of(std::string(step_->userName().c_str()));
        return true;
    }
    return machine_.lookup(name, out);
}

// Only an expression with neither a parsed form nor a text takes the unset value. One that has
// text but no parsed form still goes to evaluate_bool, whose negative return means that result
// must not be used.
int evaluatePolicy(const ZqPolicyExpression &e, int unset, int &result, const ExprScope &scope) {
    if (!e.expr && e.text.empty()) {
        result = unset;
        return 0;
    }
    return evaluate_bool(e.expr.get(), result, scope);
}

// Policy expressions see these stored copies, not live getters, so they work with the figures of
// the last call. No lock is taken here, though policy() and jobMatch() copy measured_ under the
// machine lock.
void StartdMachine::keepMeasured() {
    ExprAttributes &a = measured_;
    auto number = [&](const char *name, double v) { a.set(name, ExprValue::of(v)); };
    auto text = [&](const char *name, const string &v) {
        a.set(name, ExprValue::of(std::string(v.c_str())));
    };
    text("Machine", name());
    text("Arch", architecture());
    text("OpSys", opsys());
    text("State", startd_state());
    number("Cpus", get_cpus());
    number("Memory", static_cast<double>(get_real_memory()));
    number("FreeRealMemory", static_cast<double>(free_real_memory()));
    number("VirtualMemory", static_cast<double>(get_swap_space()));
    number("Disk", static_cast<double>(disk()));
    number("Tmp", static_cast<double>(tmp()));
    number("KeyboardIdle", keyboard_idle());
    number("LoadAvg", load_average());
    number("CustomMetric", custom_metric());
    number("Speed", machine_speed());
}

// Refreshes just these two figures; the other attributes keep the values of the last
// keepMeasured().
void StartdMachine::keepMeasuredMemory() {
    measured_.set("FreeRealMemory", ExprValue::of(static_cast<double>(free_real_memory())));
    measured_.set("VirtualMemory", ExprValue::of(static_cast<double>(get_swap_space())));
}

StartdPolicy StartdMachine::policy() {
    static const char *const label = "StartdPolicy StartdMachine::policy()";
    StartdPolicy p;
    // Measurements and expressions are copied under one lock, so the snapshot cannot mix two
    // states. Without a run policy the four expressions stay as StartdPolicy constructs them.
    lock(label);
    p.machine = measured_;
    if (runPolicy_) {
        p.suspend = runPolicy_->suspend;
        p.resume = runPolicy_->resume;
        p.vacate = runPolicy_->vacate;
        p.kill = runPolicy_->kill;
    }
    unlock(label);
    return p;
}

bool StartdMachine::jobMatch(StartdStep *step) {
    static const char *const label = "int StartdMachine::jobMatch(Step*)";
    lock(label);
    // Working on copies lets the evaluation and the logging below run after the lock is released.
    const ExprAttributes machine = measured_;
    const ZqPolicyExpression start = runPolicy_ ? runPolicy_->start : ZqPolicyExpression();
    unlock(label);
    int result = 0;
    // A START that is not set counts as 1, so the step may start; one that cannot be evaluated
    // refuses the step.
    if (evaluatePolicy(start, 1, result, StepPolicyScope(machine, step)) < 0) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n",
                 step->id().c_str());
        return false;
    }
    if (!result) {
        dprintfx(D::ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n",
                 step->id().c_str());
        return false;
    }
    return true;
}

bool StartdMachine::startExpressionChanged() {
    ZqCluster *c = ZqConfig::current() ? ZqConfig::this_cluster : nullptr;
    // These early returns leave startExpressionValue_ untouched, so a later poll still compares
    // with the value stored before.
    if (firstEvaluation_ || (c && c->eventReport())) return false;
    const ZqPolicyExpression start = runPolicy_ ? runPolicy_->start : ZqPolicyExpression();
    int value = 0;
    if (evaluatePolicy(start, 1, value, StepPolicyScope(measured_, nullptr)) < 0) {
        dprintfx(D::GENERAL, "Can't evaluate START expression, forcing an update\n");
        // The stored value is not changed here. Every poll that gets this far reports a change
        // while the expression keeps failing, and the next good result is compared with the last
        // good one.
        return true;
    }
    if (value == startExpressionValue_) return false;
    dprintfx(D::GENERAL, "START expression evaluation changes from %s to %s\n",
             startExpressionValue_ ? "TRUE" : "FALSE", value ? "TRUE" : "FALSE");
    startExpressionValue_ = value;
    return true;
}
