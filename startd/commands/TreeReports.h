// The reports that travel up the tree of execution daemons of a step that
// runs on several machines: HierarchicalStatus (158) with the status of
// every machine of the sender's subtree, and HierarchicalAcct (160) with
// their accounting. Each goes to the node's parent, or from the top of the
// tree to the job-queue daemon of the step's job; a parent that cannot be
// reached or does not know the step has the report go to the job-queue
// daemon in the fall-back form, which is sent again until it is delivered.
// A report is taken only from a machine below this node in the step's
// tree, as the connection proved it, and only for machines of the
// sender's own subtree.
#pragma once

#include <cstdint>

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
#include "startd/StartdStep.h"

// The pairs of a report and what it was made for.
class TreeReportOutbound : public OutboundTransAction {
  public:
    TreeReportOutbound(int number, const string &stepId, const string &scheddHost);
    // Copies machine's pair into the report: the status merged into the
    // machine's association (added at the end when absent), with a copy of
    // its dispatch usage when withUsage.
    void append(ZqMachine *machine, const Status &status, bool withUsage);
    void appendAll(StartdStep::MachineStatusSet &pairs, bool withUsage);
    const string &stepId() const { return stepId_; }

  protected:
    // The common request: route flag, step id, [dispatch time], the pairs
    // and the end of record; then the int answer. 0 on a failure (logged).
    int exchange(bool withTime, int64_t dispatchTime, const char *listFailure,
                 const char *endFailure, const char *secondEndFailure);
    // A status report's request (to the parent, or its fall-back to the
    // job-queue daemon) with its log lines: 0 on a failure.
    int routeStatusList(int64_t dispatchTime, const string &host, const string &when);
    // After 99: this machine's number of networks.
    void sendNetworks(const char *label);
    string peerHost();

    StartdStep::MachineStatusSet statusList;
    string stepId_;
    string scheddHost_;
    int ack_ = 0;
};

class HierarchicalStatusOutboundTransaction : public TreeReportOutbound {
  public:
    HierarchicalStatusOutboundTransaction(const string &stepId, const string &scheddHost,
                                          int64_t dispatchTime);
    ~HierarchicalStatusOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override { Thread::loseControl(); }
    // The shutdown's count of step work is lowered when this one goes.
    void setCountsActiveStep() { countsActiveStep_ = 1; }
    // The fall-back to the job-queue daemon with the same pairs: 1 when
    // queued.
    int fallBack();

  private:
    int64_t dispatchTime_;
    int countsActiveStep_ = 0;
};

class HierarchicalStatusFailOutboundTransaction : public TreeReportOutbound {
  public:
    HierarchicalStatusFailOutboundTransaction(const string &stepId, int64_t dispatchTime);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override { Thread::loseControl(); }

  private:
    int64_t dispatchTime_;
};

class HierarchicalAcctOutboundTransaction : public TreeReportOutbound {
  public:
    HierarchicalAcctOutboundTransaction(const string &stepId, const string &scheddHost);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override { Thread::loseControl(); }
    int fallBack();
};

class HierarchicalAcctFailOutboundTransaction : public TreeReportOutbound {
  public:
    explicit HierarchicalAcctFailOutboundTransaction(const string &stepId);
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override { Thread::loseControl(); }
};

// 158 from a child.
class HierarchicalStatusUpdateInboundTransaction
    : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    int commandFilter() override;
    void do_command() override;

  private:
    // The answer to a read report; the step found, with a reference.
    int judge(StartdStep *&step, const string &child);
    string stepId_;
    int dispatchTime_ = 0;
    StartdStep::MachineStatusSet pairs_;
};

// 160 from a child.
class HierarchicalAcctUpdateInboundTransaction
    : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    int commandFilter() override;
    void do_command() override;

  private:
    string stepId_;
    StartdStep::MachineStatusSet pairs_;
};

namespace TreeRoutes {
// Queues t to the execution daemon of host, or to the job-queue daemon of
// host on its status queue (the one the flat reports take, so that a
// step's accounting stays ahead of its status): 1 when queued; otherwise
// t is destroyed and 0.
int toStartd(const string &host, OutboundTransAction *t);
int toSchedd(const string &host, OutboundTransAction *t);
// Whether name is a machine the daemon knows.
bool known(const string &name);
}  // namespace TreeRoutes
