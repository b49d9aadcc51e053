// A switch the master turns on or off in a daemon (logs 111, log saving
// 112, accounting 113, reservation accounting 145): one integer element,
// answered with one int. A failed switch is tried at most four times.
#pragma once

#include "runtime/net/TransAction.h"

class BinaryControlCommand : public OutboundTransAction {
  public:
    BinaryControlCommand(int number, int on)
        : OutboundTransAction(number, ZQ_SOCKET_STREAM), on_(on) {}
    void do_command() override;
    int reInit(int) override { return retries_-- > 0 ? kRetry : kGiveUp; }

  private:
    int on_;
    int retries_ = 3;
};
