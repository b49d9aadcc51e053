// The heartbeat map of one execution daemon: for each of its interfaces,
// the region manager's own interfaces on the same IPv4 subnet, with the
// port and interval to beat at. It travels as AdapterHeartbeatCmd (190)
// in the wire form the execution daemon reads; the reply is one int.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "regmgr/AdapterStatusTree.h"
#include "runtime/net/AdapterHeartbeat.h"
#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

class ZqAdapter;
class ZqMachine;
class ZqStream;

struct HeartbeatMap : ZqAdapterHeartbeat {

    // Pairs every usable interface of theirs with each usable own interface
    // on its subnet, in the order of both lists.
    static HeartbeatMap build(const std::vector<AdapterStatusTree::Interface> &theirs,
                              const std::vector<AdapterStatusTree::Interface> &own, int port,
                              int interval);
    void dump() const;
};

// The interface name of an adapter: its interface_name, else the adapter's
// name.
std::string interfaceNameOf(const ZqAdapter &adapter);

// The interfaces of a machine's adapter list (aggregates stand for their
// members, which the list holds themselves).
std::vector<AdapterStatusTree::Interface> interfacesOf(ZqMachine &machine);

class AdapterHeartbeatMap : public OutboundTransAction {
  public:
    explicit AdapterHeartbeatMap(HeartbeatMap map);
    void set_thread_control() override { Thread::loseControl(); }
    void do_command() override;

  private:
    HeartbeatMap map_;
};
