// CMtimeout (66): tells the local master that the central manager has been
// silent longer than its time-out, naming it; nothing is answered.
#pragma once

#include <atomic>

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
  public:
    // waiting counts the notices not yet sent or given up, this one among
    // them while it lives.
    CMtimeoutOutboundTransaction(const string &centralManager, std::atomic<int> &waiting)
        : OutboundTransAction(66, ZQ_SOCKET_STREAM),
          centralManager_(centralManager),
          waiting_(waiting) {
        ++waiting_;
    }
    ~CMtimeoutOutboundTransaction() override { --waiting_; }
    // The central manager's name and the end of record.
    void do_command() override;

  private:
    string centralManager_;
    std::atomic<int> &waiting_;
};
