// The transactions the region manager serves: SendAllAdapters (120),
// AdapterStatus (191) and RemoveStartdMonitoring (201) from the execution
// daemons of its region, and RESDnotify (193) from the master of its own
// machine. Each runs without the global thread control and reads its
// request whole before it takes a lock.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class RegMgrMachine;

// Accepts only a machine the connection proved that runs an execution
// daemon in this region.
class FromRegionMachine : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void set_thread_control() override { Thread::loseControl(); }
    int commandFilter() override;

  protected:
    RegMgrMachine *machine() const;
};

class SendAllAdaptersInboundTransaction : public FromRegionMachine {
  public:
    using FromRegionMachine::FromRegionMachine;
    void do_command() override;
};

class AdapterStatusInboundTransaction : public FromRegionMachine {
  public:
    using FromRegionMachine::FromRegionMachine;
    void do_command() override;
};

class RemoveStartdMonitoringInboundTransaction : public FromRegionMachine {
  public:
    using FromRegionMachine::FromRegionMachine;
    void do_command() override;
};

// Accepts only this machine's master.
class RESDnotifyInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
    void do_command() override;
};
