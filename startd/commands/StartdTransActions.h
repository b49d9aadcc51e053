// The bases of the execution daemon's inbound transactions: the filter that
// refuses work while the daemon shuts down, the classes that run without
// the global thread control, and the handler that answers a failed
// transaction for a command whose work this daemon does not do yet.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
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

