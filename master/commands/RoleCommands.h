// The masters' failover transactions of the central-manager,
// resource-manager and region-manager roles: heartbeats (68, 194, 198),
// requests (69, 195, 199) and retiring notices (70, 196, 200), all empty
// records, and a local daemon's report that it could not reach the role's
// holder (66, 192, 197). Each is heard
// only from a machine of the configuration as its connection proved it (a
// time-out only from this machine). They run without the global thread
// control: a step back waits for the role daemon's end.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

// An empty record to a master.
class RoleNoticeOut : public OutboundTransAction {
  public:
    RoleNoticeOut(int number, SocketType type, const string &host, const char *line)
        : OutboundTransAction(number, type), host_(host), line_(line) {}
    void do_command() override;

  protected:
    string host_;
    const char *line_;
};

// A heartbeat: by datagram, sent once more by stream when that fails.
class RoleHeartbeatOut : public RoleNoticeOut {
  public:
    RoleHeartbeatOut(int number, SocketType type, const string &host)
        : RoleNoticeOut(number, type, host, "Sending heartbeat to %s.\n") {}
    int reInit(int) override;
};

// A request is not retried; a retiring notice keeps the library's retry.
class RoleRequestOut : public RoleNoticeOut {
  public:
    RoleRequestOut(int number, const string &host)
        : RoleNoticeOut(number, ZQ_SOCKET_STREAM, host, nullptr) {}
    int reInit(int) override { return kGiveUp; }
};

class RoleCommandIn : public InboundTransAction {
  public:
    RoleCommandIn(ZqStream &stream, Machine *peer, int role)
        : InboundTransAction(stream, peer), role_(role) {}
    void set_thread_control() override;

  protected:
    // The proved sender, or empty (logged) when it is no configured machine.
    string sender(const char *what);
    // Drops the empty record of a request without a body.
    bool requestRead();

    int role_;
};

class RoleHeartbeatIn : public RoleCommandIn {
  public:
    using RoleCommandIn::RoleCommandIn;
    void do_command() override;
};

class RoleRequestIn : public RoleCommandIn {
  public:
    using RoleCommandIn::RoleCommandIn;
    void do_command() override;
};

class RoleRetiringIn : public RoleCommandIn {
  public:
    using RoleCommandIn::RoleCommandIn;
    void do_command() override;
};

class RoleTimeoutIn : public RoleCommandIn {
  public:
    using RoleCommandIn::RoleCommandIn;
    void do_command() override;
};

#define TARV_ROLE_COMMAND(Name, Base, role)                                          \
    class Name : public Base {                                                       \
      public:                                                                        \
        Name(ZqStream &stream, Machine *peer) : Base(stream, peer, role) {}          \
    };
TARV_ROLE_COMMAND(CMtimeoutCommand, RoleTimeoutIn, 0)
TARV_ROLE_COMMAND(CMheartbeatCommandIn, RoleHeartbeatIn, 0)
TARV_ROLE_COMMAND(CMrequestCommandIn, RoleRequestIn, 0)
TARV_ROLE_COMMAND(CMretiringCommandIn, RoleRetiringIn, 0)
TARV_ROLE_COMMAND(RESDtimeoutCommand, RoleTimeoutIn, 1)
TARV_ROLE_COMMAND(RESDheartbeatCommandIn, RoleHeartbeatIn, 1)
TARV_ROLE_COMMAND(RESDrequestCommandIn, RoleRequestIn, 1)
TARV_ROLE_COMMAND(RESDretiringCommandIn, RoleRetiringIn, 1)
TARV_ROLE_COMMAND(RegMgrtimeoutCommand, RoleTimeoutIn, 2)
TARV_ROLE_COMMAND(RegMgrheartbeatCommandIn, RoleHeartbeatIn, 2)
TARV_ROLE_COMMAND(RegMgrrequestCommandIn, RoleRequestIn, 2)
TARV_ROLE_COMMAND(RegMgrretiringCommandIn, RoleRetiringIn, 2)
#undef TARV_ROLE_COMMAND
