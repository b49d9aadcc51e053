// ScheddShutdown (24): tells the collector or the resource manager that
// this daemon is going. Tried once; the waiting shutdown is released both
// when it was sent and when it was given up.
#pragma once

#include "runtime/net/TransAction.h"

class ScheddShutdownOutboundTransaction : public OutboundTransAction {
  public:
    explicit ScheddShutdownOutboundTransaction(Semaphore *sent)
        : OutboundTransAction(24, ZQ_SOCKET_STREAM), sent_(sent) {}
    ~ScheddShutdownOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void purge() override;

  private:
    void release();
    Semaphore *sent_;
};
