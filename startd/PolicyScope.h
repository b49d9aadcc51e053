// What the machine's policy expressions are evaluated against: the
// machine's attributes as one snapshot, seen through a step's own (its
// class and owner), and the policy pass's copy of the expressions.
#pragma once

#include "runtime/config/ZqRunpolicy.h"
#include "runtime/expr/ExprScope.h"

class StartdStep;

// The machine's attributes under the names the machine's long status uses:
// Machine, Arch, OpSys, State, Cpus, Memory, FreeRealMemory, VirtualMemory,
// Disk, Tmp, KeyboardIdle, LoadAvg, CustomMetric, Speed.
class StepPolicyScope : public ExprScope {
  public:
    // The step's Class and Owner before the machine's; without a step the
    // machine's alone.
    StepPolicyScope(const ExprScope &machine, const StartdStep *step)
        : machine_(machine), step_(step) {}
    bool lookup(const std::string &name, ExprValue &out) const override;

  private:
    const ExprScope &machine_;
    const StartdStep *step_;
};

// The policy pass's snapshot: the machine's attributes and the four
// expressions, taken once under the machine lock.
struct StartdPolicy {
    ExprAttributes machine;
    ZqPolicyExpression suspend, resume, vacate, kill;
};

// evaluate_bool of the expression; one never configured (no text) is
// unset, which answers 0 with result unset.
int evaluatePolicy(const ZqPolicyExpression &e, int unset, int &result, const ExprScope &scope);
