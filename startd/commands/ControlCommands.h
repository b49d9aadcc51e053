// The master's control of the execution daemon and the questions put to
// it: drain, resume, flush and suspend of the whole daemon (45, 46, 47,
// 48), drain and resume of run classes (85, 86) and the capture of an
// accounting event (61), all from this machine's master; the central
// manager's verify of the active steps (50); the job query (31) and the
// workload-manager statistics query (97).
#pragma once

#include "startd/commands/StartdTransActions.h"

// Taken only from this machine's master: a local process of root or the
// administrator, or a connection that proved this machine.
class MasterControlInbound : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
};

class DrainInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

class ResumeInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

class FlushInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

class SuspendInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

// The record is the master's control parameters; its list names the
// classes ("allclasses" first: every class).
class DrainClassInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

class ResumeClassInboundTransaction : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

// The list's first entry names the accounting event.
class AcctEventCommand : public MasterControlInbound {
  public:
    using MasterControlInbound::MasterControlInbound;
    void do_command() override;
};

// Taken only from the machine of this daemon's region manager.
class RegionManagerInbound : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;
};

// Taken only from a central manager of the cluster.
class CentralManagerInbound : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    int commandFilter() override;

  protected:
    // The refusal's prefix.
    virtual const char *what() const = 0;
};

class VerifyActiveInboundTransaction : public CentralManagerInbound {
  public:
    using CentralManagerInbound::CentralManagerInbound;
    void do_command() override;

  protected:
    const char *what() const override { return "VERIFY_ACTIVE"; }
};

// Steps by id; the answer is each found step's job, then the integer 9.
// Served during the shutdown too. A local user is answered about the
// steps that user owns; a machine of the cluster, or root or the
// administrator here, about every step.
class QueryJobInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};

// Answers 3 (resources are not enforced here) for a query by step id,
// 1 for any other.
class RxbStatCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;
};
