// MoveSpoolJobs (156): may a job-queue daemon take over one job of another
// one's spool? The answer is one acknowledgement; nothing changes.
//   1 target known and not fenced, job known   2 the same, job not known
//   3 target not known   4 source known and not fenced   5 target fenced
#pragma once

#include "runtime/net/TransAction.h"

class MoveSpoolJobsInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
