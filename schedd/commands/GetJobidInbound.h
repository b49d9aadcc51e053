// GetJobid (30): a submit client asks for a job number. The answer is
// this daemon's host and the next number of its job queue, or "Drained"
// and -1 while the daemon is drained or draining (no number is drawn
// then).
#pragma once

#include "runtime/net/TransAction.h"

class GetJobidInboundTransaction : public InboundTransAction {
  public:
    using InboundTransAction::InboundTransAction;
    void do_command() override;
};
