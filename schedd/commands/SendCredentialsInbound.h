// SendCredentials (81): a step's starter fetches the credential of the
// step's job. Only a machine the step is assigned to gets it, and, where
// SECURITY_MECHANISM is HALVANE, only a member of that mechanism's
// security services group.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

class SendCredentialsInboundTransaction : public InboundTransAction {
  public:
    // The route word of the credential: this daemon to the starter, 81.
    static constexpr uint32_t kRouteWord = 0x25000051;

    using InboundTransAction::InboundTransAction;
    void do_command() override;

  private:
    string stepId_;
};
