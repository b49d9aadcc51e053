// MachineFailure (2): the central manager names machines of a step that
// failed. Their statuses become failed, the last one carries the failure
// text and runs the status machine once the answer is out; an answer that
// cannot be sent undoes the change, so the central manager's retry finds
// the step as before. Answers 1, 0 (not stored), -1 (unknown step or a
// machine not the step's) or -2 (nothing to change).
#pragma once

#include <vector>

#include "schedd/commands/ScheddTransActions.h"

class ScheddStep;
class Status;
class ZqMachine;

class MachineFailureInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    // Anyone may send it to the scale-across main cluster.
    int commandFilter() override;
    void do_command() override;

  private:
    int updateStatusObjects();
    void undo();

    string stepId_;
    ScheddStep *record_ = nullptr;
    ZqMachine *lastFailed_ = nullptr;
    std::vector<string> names_;
    std::vector<Status *> changed_;
};
