// What the region managers tell the resource manager: RegMgrNotifyCmd
// (189, the region it manages), RegionMgrInfo (208, it is alive) and
// HeartbeatStatus (206, machines whose interfaces changed state), and the
// registered hosts query (223). A region manager is believed only when the
// connection proved a machine that its region names as a region manager;
// 206 changes only machines of that region.
#pragma once

#include <vector>

#include "resmgr/commands/ResMgrTransActions.h"

class RegMgrNotifyCommand : public WithoutThreadControl<InboundColTransAction> {
  public:
    using WithoutThreadControl<InboundColTransAction>::WithoutThreadControl;
    void do_command() override;
};

class RegMgrInfoInboundTransaction : public WithoutThreadControl<InboundColTransAction> {
  public:
    using WithoutThreadControl<InboundColTransAction>::WithoutThreadControl;
    void do_command() override;
};

class HeartbeatStatusInboundTransaction : public WithoutThreadControl<InboundColTransAction> {
  public:
    using WithoutThreadControl<InboundColTransAction>::WithoutThreadControl;
    void do_command() override;
};

// The twin of 206 on the region manager machine's own queue.
class HeartbeatStatusLocalTransaction : public OutboundTransAction {
  public:
    HeartbeatStatusLocalTransaction(ResMgrMachine *sender, std::vector<char> block);
    ~HeartbeatStatusLocalTransaction() override;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
    int reInit(int) override { return kGiveUp; }

  private:
    ResMgrMachine *sender_;
    std::vector<char> block_;
};

class QueryRegisteredHostsInboundTransaction : public WithoutThreadControl<InboundColTransAction> {
  public:
    using WithoutThreadControl<InboundColTransAction>::WithoutThreadControl;
    void do_command() override;
};
