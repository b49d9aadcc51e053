// The master's notices of a new central manager (CM_Notify, 67), resource
// manager (RESD_Notify, 193) or region manager (RegMgrNotify, 189): the
// record is the new manager's host name; the daemon's queues to that
// manager are re-targeted under the "Configuration" lock held for write
// and the adapter list is sent to the new manager. A new central or
// resource manager also hears of the machine at the next poll, which
// comes now. And the central manager's request for a report
// (SendContextCmd, 80).
#pragma once

#include "startd/commands/ControlCommands.h"

class ManagerNoticeCommand : public MasterControlInbound {
  public:
    enum Manager { CENTRAL, RESOURCE, REGION };
    ManagerNoticeCommand(ZqStream &stream, Machine *peer, Manager manager)
        : MasterControlInbound(stream, peer), manager_(manager) {}
    void do_command() override;

  private:
    Manager manager_;
};

class CMnotifyCommand : public ManagerNoticeCommand {
  public:
    CMnotifyCommand(ZqStream &stream, Machine *peer)
        : ManagerNoticeCommand(stream, peer, CENTRAL) {}
};

class RESDnotifyCommand : public ManagerNoticeCommand {
  public:
    RESDnotifyCommand(ZqStream &stream, Machine *peer)
        : ManagerNoticeCommand(stream, peer, RESOURCE) {}
};

class RegMgrNotifyCommand : public ManagerNoticeCommand {
  public:
    RegMgrNotifyCommand(ZqStream &stream, Machine *peer)
        : ManagerNoticeCommand(stream, peer, REGION) {}
};

// The record is empty: the standard report set goes to both managers at
// the next poll, which comes now. Only from a central manager.
class RequestUpdateInboundTransaction : public CentralManagerInbound {
  public:
    using CentralManagerInbound::CentralManagerInbound;
    void do_command() override;

  protected:
    const char *what() const override { return "SEND_CONTEXT"; }
};
