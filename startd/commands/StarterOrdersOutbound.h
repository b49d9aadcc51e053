// Orders this daemon carries to a step's starter on the starter's own
// socket: SignalJob (219), Preempt (95) and Unpreempt (96), each tried at
// most four times; and for a parallel step the master task's port
// (SendMasterPort, 163) and the start of its executable (InitiateExec, 64),
// which are not retried: a step whose starter cannot be told is vacated.
#pragma once

#include "runtime/base/String.h"
#include "startd/commands/StatusOutbound.h"

class StartdStep;

// A few retries, then dropped.
class StarterOrderOutbound : public OutboundTransAction {
  public:
    using OutboundTransAction::OutboundTransAction;
    int reInit(int attempts) override;

  private:
    int retries_ = 3;
};

// signal: the order's own signal value, or null; command 53 (kill), 56
// (vacate) or 219 (signal only); mode 2 (as SIGINT) or 3 (as SIGQUIT).
class SignalJobOutboundTransaction : public StarterOrderOutbound {
  public:
    SignalJobOutboundTransaction(const int *signal, const string &stepId, int command, int mode);
    void do_command() override;

  private:
    int signal_;
    string stepId_;
    int command_;
    int mode_;
    int signalGiven_;
};

class PreemptOutboundTransaction : public StarterOrderOutbound {
  public:
    explicit PreemptOutboundTransaction(int adapterPreemptable);
    void do_command() override;

  private:
    int adapterPreemptable_;
};

class UnpreemptOutboundTransaction : public StarterOrderOutbound {
  public:
    UnpreemptOutboundTransaction();
    void do_command() override;
};

class SendMasterPortOutboundTransaction : public StartdOutboundTransaction {
  public:
    SendMasterPortOutboundTransaction(StartdStep *step, int port, const string &host);
    void do_command() override;
    int reInit(int attempts) override;

  private:
    int port_;
    string host_;
};

class InitiateExecOutboundTransaction : public StartdOutboundTransaction {
  public:
    explicit InitiateExecOutboundTransaction(StartdStep *step);
    void do_command() override;
    int reInit(int attempts) override;
};
