// CM_Notify (67) and RESD_Notify (193) from the local master: a new central
// manager or resource manager host. The daemon's queues to that manager
// are re-targeted and its machine record is sent to the new host. Both
// hold the "Configuration" lock for write, so no other transaction runs
// while the manager changes.
#pragma once

#include "schedd/commands/ScheddTransActions.h"

class ManagerNoticeInbound : public ConfigurationWriter<InboundLocalTransAction, true> {
  public:
    enum Manager { CENTRAL, RESOURCE };
    ManagerNoticeInbound(ZqStream &stream, Machine *peer, Manager manager)
        : ConfigurationWriter(stream, peer), manager_(manager) {}
    void do_command() override;

  private:
    Manager manager_;
};

class CMnotifyInboundTransaction : public ManagerNoticeInbound {
  public:
    CMnotifyInboundTransaction(ZqStream &stream, Machine *peer)
        : ManagerNoticeInbound(stream, peer, CENTRAL) {}
};

class RESDnotifyInboundTransaction : public ManagerNoticeInbound {
  public:
    RESDnotifyInboundTransaction(ZqStream &stream, Machine *peer)
        : ManagerNoticeInbound(stream, peer, RESOURCE) {}
};
