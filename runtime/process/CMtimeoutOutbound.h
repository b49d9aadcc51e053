// CMtimeout (66) and RegMgrTimeout (197): tell the local master that the
// central manager or the region manager has been silent longer than its
// time-out, naming it; nothing is answered.
#pragma once

#include <atomic>

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

class ManagerTimeoutOutbound : public OutboundTransAction {
  public:
    // waiting counts the notices not yet sent or given up, this one among
    // them while it lives.
    ManagerTimeoutOutbound(int number, const string &manager, std::atomic<int> &waiting)
        : OutboundTransAction(number, ZQ_SOCKET_STREAM), manager_(manager), waiting_(waiting) {
        ++waiting_;
    }
    ~ManagerTimeoutOutbound() override { --waiting_; }
    // The manager's name and the end of record.
    void do_command() override;

  private:
    string manager_;
    std::atomic<int> &waiting_;
};

class CMtimeoutOutboundTransaction : public ManagerTimeoutOutbound {
  public:
    CMtimeoutOutboundTransaction(const string &centralManager, std::atomic<int> &waiting)
        : ManagerTimeoutOutbound(66, centralManager, waiting) {}
};

class RegMgrtimeoutOutboundTransaction : public ManagerTimeoutOutbound {
  public:
    RegMgrtimeoutOutboundTransaction(const string &regionManager, std::atomic<int> &waiting)
        : ManagerTimeoutOutbound(197, regionManager, waiting) {}
};
