// RemoveStartdMonitoring (201): tells the region manager this machine
// leaves that it no longer watches the machine's adapters. The record is
// empty; nothing is answered.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class RemoveStartdMonitoringOutboundTransaction : public OutboundTransAction {
  public:
    RemoveStartdMonitoringOutboundTransaction();
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};
