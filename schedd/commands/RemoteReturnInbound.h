// RemoteReturnCmd (136) from a job-queue daemon of another cluster: the
// result of a command this cluster's command process sent there. Answered
// 1 once the record is read (0 when it cannot be), then passed on as 136
// to the command process's port on its host, when that host is a machine
// of this cluster.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class RemoteReturnInboundTransaction : public InboundRemoteScheddTransAction {
  public:
    using InboundRemoteScheddTransAction::InboundRemoteScheddTransAction;
    void do_command() override;

  private:
    void answer(int value);
};
