// The bases of the resource manager's inbound transactions: the sender
// filters (a configured machine that runs a job-queue daemon, or one that
// runs an execution daemon, judged on the machine the connection proved),
// the transactions about the sending machine itself, which mark it as
// reported, those that run without the global thread control, and those of
// work this daemon does not do yet.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
#include "runtime/sync/Thread.h"

class ResMgrMachine;

namespace ResMgrFilter {
enum class Runs { Schedd, Startd };
// Whether the peer is a machine of the configuration in force on which
// that daemon runs.
bool configuredToRun(Machine *peer, Runs daemon);
}  // namespace ResMgrFilter

// The transaction trace line: the transaction's name and the machine.
void traceTransaction(const char *name, Machine *peer, uint64_t flags);

// A transaction about the sending machine: before it runs, the machine is
// marked as having reported.
class InboundColTransAction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void log_trans_start() override;
    ResMgrMachine *machine() const;
};

template <class Base, ResMgrFilter::Runs Daemon>
class FromConfiguredDaemon : public Base {
  public:
    using Base::Base;
    int commandFilter() override {
        return ResMgrFilter::configuredToRun(this->peer(), Daemon) ? 0 : 1;
    }
};
