// StartdShutdown (27): tells the central manager or the resource manager
// that this daemon is going. The record is empty. Tried once: the waiting
// shutdown is released both when it was sent and when it was given up.
#pragma once

#include "runtime/net/TransAction.h"

class StartdShutdownOutboundTransaction : public OutboundTransAction {
  public:
    explicit StartdShutdownOutboundTransaction(Semaphore *sent)
        : OutboundTransAction(27, ZQ_SOCKET_STREAM), sent_(sent) {}
    ~StartdShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void purge() override;

  private:
    void release();
    Semaphore *sent_;
};
