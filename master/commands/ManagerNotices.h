// The announcements of a manager role's new holder (CMnotify 67,
// RESDnotify 193, RegMgrNotify 189), sent to other masters and to this
// machine's daemons, and the notice to the central manager that this
// machine runs neither an execution nor a job-queue daemon (169).
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

// One record: the holder's host name. Tried at most twice.
class ManagerNotifyOut : public OutboundTransAction {
  public:
    ManagerNotifyOut(int number, const string &host, const char *failure, const char *retryName)
        : OutboundTransAction(number, ZQ_SOCKET_STREAM), host_(host), failure_(failure),
          retryName_(retryName) {}
    void set_thread_control() override;
    void do_command() override;
    int reInit(int attempts) override;

  private:
    string host_;
    int retries_ = 1;
    const char *failure_;
    const char *retryName_;
};

class CMnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit CMnotifyStreamCommandOut(const string &host)
        : ManagerNotifyOut(67, host,
                           "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n",
                           "virtual int CMnotifyStreamCommandOut::reInit(int)") {}
};

class RESDnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit RESDnotifyStreamCommandOut(const string &host)
        : ManagerNotifyOut(193, host,
                           "MasterResdnotifyStreamCommandOut: Cannot send Resource Manager Name.\n",
                           "virtual int RESDnotifyStreamCommandOut::reInit(int)") {}
};

class RegMgrnotifyStreamCommandOut : public ManagerNotifyOut {
  public:
    explicit RegMgrnotifyStreamCommandOut(const string &host)
        : ManagerNotifyOut(189, host,
                           "MasterRegMgrnotifyStreamCommandOut: Cannot send Region Manager Name.\n",
                           "virtual int RegMgrnotifyStreamCommandOut::reInit(int)") {}
};

// Two ints: the execution daemon runs here, the job-queue daemon runs here.
class SendCMDaemonsRunsHereOutboundTransaction : public OutboundTransAction {
  public:
    SendCMDaemonsRunsHereOutboundTransaction(int startdRunsHere, int scheddRunsHere)
        : OutboundTransAction(169, ZQ_SOCKET_STREAM), startd_(startdRunsHere),
          schedd_(scheddRunsHere) {}
    void do_command() override;

  private:
    int startd_, schedd_;
};

// An announcement received. From this machine it is the local role daemon
// announcing itself: this machine holds the role and the cluster is told.
// From another configured master it carries the new holder, which this
// machine's daemons are told.
class ManagerNotifyIn : public InboundTransAction {
  public:
    ManagerNotifyIn(ZqStream &stream, Machine *peer, int role)
        : InboundTransAction(stream, peer), role_(role) {}
    void do_command() override;

  private:
    int role_;
};

class CMnotifyCommandIn : public ManagerNotifyIn {
  public:
    CMnotifyCommandIn(ZqStream &stream, Machine *peer) : ManagerNotifyIn(stream, peer, 0) {}
};

class RESDnotifyCommandIn : public ManagerNotifyIn {
  public:
    RESDnotifyCommandIn(ZqStream &stream, Machine *peer) : ManagerNotifyIn(stream, peer, 1) {}
};

class RegMgrnotifyCommandIn : public ManagerNotifyIn {
  public:
    RegMgrnotifyCommandIn(ZqStream &stream, Machine *peer) : ManagerNotifyIn(stream, peer, 2) {}
};
