// SendJobStep (88): the starter of a parallel step's master task fetches
// the step's whole job, with that step alone among the job's steps. Only a
// machine the step is assigned to may fetch it. The answer is 1 and the
// job, or 0 for a step this daemon does not have (or will not give).
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class SendJobStepInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
    // Every part but the job's other steps.
    int enableRoute(Element *element) override;

  private:
    string stepId_;
    bool routing_ = false;
};
