// StartdInfo (20): the periodic machine report to the central manager
// (target 0) or the resource manager (target 1): the machine's group
// instance and the machine's fields that the round's marks name
// (StartdMachine::routeStartdInfo), as they are when it is sent; retried up
// to three times, then dropped.
#pragma once

#include "runtime/model/BitVector.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SendContextOutboundTransaction : public OutboundTransAction {
  public:
    SendContextOutboundTransaction(int target, const BitVector &marks);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    int retriesLeft_ = 3;
    BitVector marks_;
};
