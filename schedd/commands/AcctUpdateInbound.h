// The usage the execution daemons report for a step: AcctUpdate (60), one
// machine's usage from that machine (answered 1, or 0 for an unknown
// step), and HierarchicalAcctCmd (160), the usage of several machines from
// the top of a subtree of the step's tree (answered 1, or -1). A sender
// speaks for its own machine (60) or for the machines at or below it in
// the step's tree (160); other machines are logged and skipped. Once every
// machine has reported, the step's usage totals are summed anew.
#pragma once

#include "runtime/model/Step.h"
#include "runtime/process/PendingCommand.h"
#include "schedd/commands/ScheddTransActions.h"

class ScheddStep;
class Status;

class AcctUpdateInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    string stepId_;
};

class HierarchicalAcctUpdateInboundTransaction
    : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override;

  private:
    string stepId_;
    ScheddStep *record_ = nullptr;
    Step::MachineStatusList pairs_;
};

namespace AcctUsage {
// The machine's usage replaces the stored one; a full round of reports
// sums the step's totals. Under the step lock.
void take(ScheddStep *record, Status &stored, const Status &received);
}  // namespace AcctUsage
