// The bases of the job-queue daemon's inbound transactions: the sender
// filters (the central manager; this machine), the classes that run
// without the global thread control, the classes that take the
// "Configuration" lock for write, and the handler that answers a failed
// transaction for a command whose work this daemon does not do yet.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
#include "runtime/sync/Thread.h"

class Machine;

namespace ScheddFilter {
// Whether two machine names name one machine (case aside; a short name
// matches a full one with that first label).
bool sameMachine(const string &a, const string &b);
// Whether a machine name names this machine (its host name, "localhost",
// a loopback address).
bool isThisMachine(const string &name);
// Whether the peer speaks for the central manager the process holds.
bool fromCentralManager(Machine *peer);
// Whether the peer speaks for this machine (its local master, for
// instance).
bool fromThisMachine(Machine *peer);
// Whether the peer speaks for the resource manager the process holds.
bool fromResourceManager(Machine *peer);
// The other configured cluster whose job-queue daemon the peer speaks
// for; empty (logged) when it speaks for none.
string remoteClusterOf(Machine *peer);
}  // namespace ScheddFilter

// Only the configured central manager may send these.
class InboundCmTransAction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return ScheddFilter::fromCentralManager(peer()) ? 0 : 1; }
};

// Orders that change daemon-wide state: only this machine may send them.
class InboundLocalTransAction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return ScheddFilter::fromThisMachine(peer()) ? 0 : 1; }
};

// Requests between the clusters of a multicluster: only a job-queue daemon
// of another configured cluster may send them.
class InboundRemoteScheddTransAction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    int commandFilter() override { return ScheddFilter::remoteClusterOf(peer()).empty() ? 1 : 0; }
};

// Trades the shared "Configuration" hold for the write hold around
// do_command; beforeBase says whether before or after the base's start.
void takeConfigurationForWrite(const char *label);
void returnConfigurationToShared(const char *label);

template <class Base, bool beforeBase>
class ConfigurationWriter : public Base {
  public:
    using Base::Base;
    void log_trans_start() override {
        if (beforeBase) takeConfigurationForWrite(__PRETTY_FUNCTION__);
        Base::log_trans_start();
        if (!beforeBase) takeConfigurationForWrite(__PRETTY_FUNCTION__);
    }
    void log_trans_end() override {
        returnConfigurationToShared(__PRETTY_FUNCTION__);
        Base::log_trans_end();
    }
};

