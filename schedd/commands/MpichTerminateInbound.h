// MpichTerminateStepCmd (166): a starter of an MPICH step tells why the
// step cannot go on; the message joins the step's messages and the step
// is removed. Only a machine of the step may end it. There is no answer.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class MpichTerminateStepInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
