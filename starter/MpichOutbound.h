// MpichTerminateStepCmd (166): an MPICH task ended by a signal, a core
// dump or a CPU limit; the job-queue daemon ends the step. Sent once per
// step, not answered.
#pragma once

#include "starter/StarterOutbound.h"

class MpichTerminateStepOutboundTransaction : public StarterOutboundTransaction {
  public:
    MpichTerminateStepOutboundTransaction(const string &stepId, const string &message);
    void do_command() override;

  private:
    string stepId_;
    string message_;
};
