// SendZqMachine (19): this daemon's own machine record, to the central
// manager's collector (which answers with its fair-share interval) and to
// the resource manager (no answer). The record is encoded once, when the
// transaction is made, and sent as it was then; a failed send is not
// retried, the next timer tick sends fresh data.
#pragma once

#include <vector>

#include "runtime/net/TransAction.h"

class ZqMachine;

class SendZqMachineOutboundTransaction : public OutboundTransAction {
  public:
    // target: the collector (ZQ_ROUTE_CM) or the resource manager
    // (ZQ_ROUTE_RESMGR).
    SendZqMachineOutboundTransaction(ZqMachine *machine, int target);
    void do_command() override;
    int reInit(int) override { return kGiveUp; }

  private:
    bool sendContext();
    // The collector's answer: the central manager's fair-share interval.
    void takeInterval();

    int target_;
    bool buffered_ = false;
    std::vector<char> context_;  // the record's bytes, without record marks
};
