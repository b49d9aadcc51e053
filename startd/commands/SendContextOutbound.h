// StartdInfo (20): the periodic machine report to the central manager
// (target 0) or the resource manager (target 1). The record carries the
// machine's name; retried up to three times, then dropped.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class SendContextOutboundTransaction : public OutboundTransAction {
  public:
    SendContextOutboundTransaction(int target, const string &machine);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    string machine_;
    int retriesLeft_ = 3;
};
