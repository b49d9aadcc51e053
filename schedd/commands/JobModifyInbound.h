// JobModify (35): the central manager changes queued or running steps
// (limits, class, account, preemptability, start date, cluster option,
// processor and memory requirements); each step is stored once with all
// its changes, and a wall-clock change under a gang or API scheduler goes
// on to the step's primary machine. Only the configured central manager
// may send it; there is no answer.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class JobModifyInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};
