// JobStart (3) and ScaleAcrossDispatch (110): the central manager's order
// to start an idle step on the machines it chose. Only the configured
// central manager may send them; the work is LmDaemon::jobStartCommand.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class JobStartInboundTransaction : public InboundCmTransAction {
  public:
    using InboundCmTransAction::InboundCmTransAction;
    void do_command() override;
};
