// InitiateExec (64): the job-queue daemon starts the executable of a
// parallel step's master task; the step's starter is told. The answer is 1
// when the step is here, -1 when it is not. Only the step's own job-queue
// daemon may ask.
#pragma once

#include "startd/commands/StartdTransActions.h"

class InitiateExecInboundCommand : public InboundStartd {
  public:
    using InboundStartd::InboundStartd;
    void do_command() override;

  private:
    string stepId_;
    int ack_ = -1;
};
