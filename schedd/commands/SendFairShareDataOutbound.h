// SendFairShareData (153): a fair-share table to the central manager,
// which answers whether it took it (its fair-share interval) or has fair
// share off (0), which turns it off here too. Retried until it gets
// through or the daemon shuts down.
#pragma once

#include <atomic>
#include <memory>

#include "runtime/net/TransAction.h"

class FairShareHashtable;

class SendFairShareDataOutboundTransaction : public OutboundTransAction {
  public:
    // A table of its own (deleted with the transaction), or the daemon's
    // own table (owned false), which stays.
    SendFairShareDataOutboundTransaction(FairShareHashtable *table, bool owned);
    ~SendFairShareDataOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;

    // SendFairShareData transactions alive.
    static std::atomic<int> cur_total_transactions;

  private:
    FairShareHashtable *table_;
    bool owned_;
    int returnCode_ = -1;
};
