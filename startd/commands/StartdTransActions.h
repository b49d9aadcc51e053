// The bases of the execution daemon's inbound transactions: the filter that
// refuses work while the daemon shuts down, the classes that run without
// the global thread control, and the handler that answers a failed
// transaction for a command whose work this daemon does not do yet.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/sync/Thread.h"

// Refused while the daemon shuts down.
class InboundStartd : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override;
};

// From users' tools and parallel tasks; the same filter.
class InboundUserCmd : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
};

// Admitted during the shutdown too.
template <class Base>
class AlwaysAdmitted : public Base {
  public:
    using Base::Base;
    int commandFilter() override { return 0; }
};

// Runs alongside whichever transaction holds the global thread control.
template <class Base>
class WithoutThreadControl : public Base {
  public:
    using Base::Base;
    void set_thread_control() override { Thread::loseControl(); }
};

// Logs that the command is not served yet and fails the transaction.
void failPendingCommand(InboundTransAction &t);

template <class Base>
class PendingCommand : public Base {
  public:
    using Base::Base;
    void do_command() override { failPendingCommand(*this); }
};
