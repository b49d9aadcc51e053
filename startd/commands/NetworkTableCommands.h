// NetworkTableCmd (212): a network table of a parallel step from one of
// its execution daemons to another along the step's tree, a partial table
// up to the parent and every table learnt down to the children. A table is
// taken only from this node's tree parent or children as the connection
// proved them, only for a step this node has, and only with rows of the
// step's own tasks.
#pragma once

#include "runtime/base/String.h"
#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"
#include "startd/commands/StartdTransActions.h"

class StartdStep;
class ZqSwitchTable;

class NetworkTableOutboundTransaction : public OutboundTransAction {
  public:
    static constexpr int kRetryLimit = 9;
    // Holds a reference on t while it lives.
    explicit NetworkTableOutboundTransaction(ZqSwitchTable *t);
    ~NetworkTableOutboundTransaction() override;
    void do_command() override;
    int reInit(int attempts) override;
    void set_thread_control() override { Thread::loseControl(); }

  private:
    string peerHost();
    ZqSwitchTable *table_;
    int answer_ = 0;
    int retryCount_ = 0;
};

class NetworkTableInboundTransaction : public WithoutThreadControl<InboundStartd> {
  public:
    using WithoutThreadControl<InboundStartd>::WithoutThreadControl;
    ~NetworkTableInboundTransaction() override;
    int commandFilter() override;
    void do_command() override;

  private:
    // 1 when the step takes the table from sender (step: with a reference).
    int judge(StartdStep *&step);
    string sender_;
    ZqSwitchTable *table_ = nullptr;
    int answer_ = -1;
};

namespace NetworkTableRoutes {
// A 212 for t queued to the execution daemon of host: whether queued.
bool queue(const string &host, ZqSwitchTable *t);
}  // namespace NetworkTableRoutes
