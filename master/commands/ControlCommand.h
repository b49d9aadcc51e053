// Control (71): an administrator's order to this machine's master.
#pragma once

#include "runtime/net/TransAction.h"

class ControlParms;

class ControlCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    // Whether the connection proved an administrator who sent record.
    bool senderIsAdministrator(const ControlParms &record);
    void dispatch(ControlParms &record);
};
