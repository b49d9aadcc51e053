// The administrative orders: drain, resume and flush from the master (run
// with the "Configuration" lock held for write), the accounting switches
// from the master, and the purge of the control command.
#pragma once

#include <memory>

#include "runtime/model/QueryParms.h"
#include "schedd/commands/ScheddTransActions.h"

using LocalWriterBase = ConfigurationWriter<InboundLocalTransAction, false>;

// Whether the user is one of the cluster's administrators (TARV_ADMIN).
bool isClusterAdministrator(const string &name);

class DrainInboundTransaction : public LocalWriterBase {
  public:
    using LocalWriterBase::LocalWriterBase;
    void do_command() override;
};

class ResumeInboundTransaction : public LocalWriterBase {
  public:
    using LocalWriterBase::LocalWriterBase;
    void do_command() override;
};

class FlushInboundTransaction : public LocalWriterBase {
  public:
    using LocalWriterBase::LocalWriterBase;
    void do_command() override;
};

// One integer element: nonzero switches the accounting bit on, zero off;
// answered with 1. An element that cannot be read gets no answer.
class AccountingSwitchInbound : public InboundLocalTransAction {
  public:
    AccountingSwitchInbound(ZqStream &stream, Machine *peer, unsigned bit, const char *trace,
                            const char *className, const char *on, const char *off)
        : InboundLocalTransAction(stream, peer), bit_(bit), trace_(trace), className_(className),
          on_(on), off_(off) {}
    void do_command() override;

  private:
    unsigned bit_;
    const char *trace_, *className_, *on_, *off_;
};

class ControlAccountingCommand : public AccountingSwitchInbound {
  public:
    ControlAccountingCommand(ZqStream &stream, Machine *peer);
};

class ControlReservationAccountingCommand : public AccountingSwitchInbound {
  public:
    ControlReservationAccountingCommand(ZqStream &stream, Machine *peer);
};

// Purge (71): the machines of the request lose every transaction queued
// to them, and every step queued on them is vacated. Only an
// administrator may ask, as the user the connection proved.
class ControlInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    ~ControlInboundTransaction() override;
    void do_command() override;

  private:
    ControlParms *parms_ = nullptr;
};
