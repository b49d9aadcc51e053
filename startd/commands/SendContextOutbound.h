// StartdInfo (20): the periodic machine report to the central manager
// (target 0) or the resource manager (target 1): the machine's group
// instance and the machine (StartdMachine::routeStartdInfo), as they are
// when it is sent; retried up to three times, then dropped.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SendContextOutboundTransaction : public OutboundTransAction {
  public:
    explicit SendContextOutboundTransaction(int target);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    int retriesLeft_ = 3;
};
