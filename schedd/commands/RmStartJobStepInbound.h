// RmJobStepStartCmd (217): an external scheduler starts an idle step on
// the machines, tasks and CPUs it chose. The step takes those resources
// and then starts as a central manager's JobStart does. Only root or an
// administrator, as the connection proved, may start a step this way.
// The answer: 1 started, -1 refused, -2 no such step, -3 the step is not
// idle, -4 no job key.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class LmStep;
class RmStartJobStepParms;

class RmStartJobStepInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    // False when the step cannot take the resources; it then holds none.
    bool assign_resources(LmStep *step, RmStartJobStepParms *request);
    void answer(int code);
};
