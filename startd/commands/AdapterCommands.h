// The adapters' transactions at the execution daemon: the region
// manager's heartbeat map (AdapterHeartbeat, 190), which starts the
// beating, and a starter's report of a switch table it could not handle
// (SwitchTableFailure, 92), which marks the switch adapter bad.
#pragma once

#include "runtime/sync/Thread.h"
#include "startd/commands/ControlCommands.h"

// Runs alongside the transactions that hold the global thread control: it
// touches only the heartbeat object, under its own lock.
class AdapterHeartbeatInboundTransaction : public RegionManagerInbound {
  public:
    using RegionManagerInbound::RegionManagerInbound;
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;
};

// Taken only from a local process of root or the administrator (the
// daemon's starters run as root).
class SwitchTableFailureInboundTransaction : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
    void do_command() override;
};
