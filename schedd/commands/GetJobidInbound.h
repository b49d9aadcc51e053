// GetJobid (30): a submit client asks for a job number. The answer is
// this daemon's host and the next number of its job queue, or "Drained"
// and -1 while the daemon is drained or draining (no number is drawn
// then). It runs beside the global thread control: the queue draws its
// numbers under its own lock and the ledger of numbers handed out has its
// own.
#pragma once

#include "runtime/net/TransAction.h"
#include "runtime/process/PendingCommand.h"

class GetJobidInboundTransaction : public WithoutThreadControl<InboundTransAction> {
  public:
    using WithoutThreadControl<InboundTransAction>::WithoutThreadControl;
    void do_command() override;
};
