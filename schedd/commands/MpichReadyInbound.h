// MpichReadyCmd (164): the starter of an MPICH step's master task tells the
// port it listens on. The port is kept with the step and sent to all the
// step's machines once every one has taken the step. Only a machine of the
// step may tell it. There is no answer.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class MpichReadyInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    string stepId_;
    int port_ = -1;
};
