// HierarchicalStatusCmd (158): the statuses of several machines of a
// parallel step, sent by the execution daemon at the top of a subtree (the
// root of the step's tree, or a machine whose parent cannot be reached).
// The sender must be a machine of the step, and it speaks only for the
// machines at or below it in the step's tree; the others are logged and
// skipped. A report for an unknown step or an older dispatch is answered
// -1, and its machines are told to drop the step (161); so are the
// machines it names that the step does not have.
#pragma once

#include "runtime/model/Step.h"
#include "runtime/process/PendingCommand.h"
#include "schedd/commands/ScheddTransActions.h"

class LmDaemon;
class ScheddStep;

class HierarchicalStatusUpdateInboundTransaction
    : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override;

  private:
    // Tells every machine of the received pairs to drop the step.
    void stepNotFound();
    // Applies the pairs under the step lock.
    void walk(LmDaemon &daemon, ZqMachine *sender);

    string stepId_;
    int dispatchTime_ = 0;
    ScheddStep *record_ = nullptr;
    Step::MachineStatusList pairs_;
};
