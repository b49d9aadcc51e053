// The master's small services: the active job-queue daemons learned from
// the resource manager (14) and handed out in turn (15), configuration
// statistics (13), protocol resets passed on to the local
// daemons (36), and the report that saving log files failed (121).
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"

// Asks the resource manager for the machines whose job-queue daemon is up;
// a failed request is dropped (the next tick asks again).
class GetActiveScheddsOutboundTransaction : public OutboundTransAction {
  public:
    GetActiveScheddsOutboundTransaction() : OutboundTransAction(14, ZQ_SOCKET_STREAM) {}
    void do_command() override;
    int reInit(int) override { return kGiveUp; }
};

class GetScheddListInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// The configuration statistics are not kept: the answer is that there are
// none.
class ZqConfigStatsInboundTx : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// A machine's new protocol version: recorded here and passed on to every
// daemon this master runs. Only a machine of the configuration, as its
// connection proved it, is heard.
class MasterProtocolResetCommand : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// The machine name and protocol version, one record. Tried at most four
// times.
class OutProtocolResetCommand : public OutboundTransAction {
  public:
    OutProtocolResetCommand(const string &machine, int version)
        : OutboundTransAction(36, ZQ_SOCKET_STREAM), machine_(machine), version_(version) {}
    void do_command() override;
    int reInit(int) override { return retries_-- > 0 ? kRetry : kGiveUp; }

  private:
    string machine_;
    int version_;
    int retries_ = 3;
};

// Saving log files failed on a machine of the configuration: the
// administrators are told once per configuration.
class DisableSavelogCommandIn : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
