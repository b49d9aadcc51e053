// The region manager's notices: RegMgrNotify (189, empty) to the master of
// its machine, RegMgrNotifyCmd (189, the region) and RegionMgrInfo (208,
// empty) to the resource manager. All run without the global thread
// control and are tried again to the same target after a stream failure.
#pragma once

#include <string>

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class RegMgrNotifyOutboundTransAction : public OutboundTransAction {
  public:
    RegMgrNotifyOutboundTransAction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class RegMgrInfoOutboundTransAction : public OutboundTransAction {
  public:
    RegMgrInfoOutboundTransAction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

class RegMgrnotifyRESDOutboundTransaction : public OutboundTransAction {
  public:
    explicit RegMgrnotifyRESDOutboundTransaction(std::string region);
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    // A region the configuration no longer defines is not tried again.
    int reInit(int attempts) override { return regionMissing_ ? kGiveUp : kRetry; }

  private:
    std::string region_;
    bool regionMissing_ = false;
};
